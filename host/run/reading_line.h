// The lines a person reads in --log (and the journal): one per block at the
// start, saying what it reads and where its readings go, and one short line
// per reading with readable names and units; --json keeps every pin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/catalogue.h"
#include "host/run/view.h"

namespace tamrix::host {

/// What a step's status says of its reading.
enum class ReadingOutcome {
  kGood,       ///< read (and logged, where the block logs)
  kNotLogged,  ///< read, but the log failed: the status text says why
  kFailed,     ///< no reading: the status text says why
};

/// A reading in at most about 160 characters: "244 W from the grid · T1 4.426
/// kWh · T2 2.399 kWh · gas 0.107 m³", "2615 W · today 7.21 kWh · total
/// 12861.9 kWh · PV 118.3 V · 23.4 °C", or "no reading: Connection Timeout".
/// Empty for a plug-in the host does not know (the line then shows its pins).
std::string ReadingLine(const PluginDescription* plugin, const std::vector<ShownOutput>& outputs,
                        ReadingOutcome outcome, std::string_view status_text);

/// A clock period for people: "60 s", "10 min", "500 ms".
std::string PeriodText(long long period_ms);

}  // namespace tamrix::host
