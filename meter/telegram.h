// Decoding of one DSMR P1 telegram into the meter's reading values. Pure: no
// I/O, no heap, no state; the block applies the result to its outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/block/text.h"

namespace tamrix::meter {

using block::FixedText;

/// The meter's reading values, each a text with a decimal comma. Powers are in
/// W (the meter's kW × 1000), energies in kWh, voltages in V, currents in A,
/// gas in m3, exactly as many digits as the meter sent.
struct MeterReading {
  FixedText M181, M182, M281, M282;  ///< energy in / out, tariff 1 and 2
  FixedText M170, M270;              ///< actual power in / out
  FixedText M3270, M5270, M7270;     ///< voltage L1, L2, L3
  FixedText M3170, M5170, M7170;     ///< current L1, L2, L3
  FixedText M2170, M4170, M6170;     ///< power in, L1, L2, L3
  FixedText M2270, M4270, M6270;     ///< power out, L1, L2, L3
  FixedText Tar;                     ///< tariff indicator as sent
  FixedText Time;                    ///< "dd-mm-yyyy hh:mm X"; shown, not logged
  FixedText Gas;                     ///< gas reading (DSMR 2.2 / 3.0 form)
};

/// The text outputs fed by a reading: slots 10 ($181) to 30 ($Gas).
inline constexpr std::size_t kFirstValueSlot = 10;
inline constexpr std::size_t kValueSlotCount = 21;

/// The reading value shown on text slot kFirstValueSlot + index.
const FixedText& SlotValue(const MeterReading& reading, std::size_t index) noexcept;

/// Number of values a reading stores in the measurement log.
inline constexpr std::size_t kLoggedValueCount = 20;

/// The logged values in column order: M181 ... M6270, Gas, Tar. The views
/// point into `reading`.
std::array<std::string_view, kLoggedValueCount> LoggedValues(const MeterReading& reading) noexcept;

struct DecodedTelegram {
  /// A line began with "/": the text held a telegram. Without it nothing else
  /// below counts.
  bool header_seen = false;
  /// Every value "0" except those whose line was found.
  MeterReading reading;
  /// Bit i set: the line of slot kFirstValueSlot + i was found, so the slot is written.
  std::uint32_t found = 0;
  /// A × 1000 line whose value is empty or not a number; the first such line,
  /// blanks and control characters trimmed. Its value stays as if the line were missing.
  bool bad_value = false;
  FixedText bad_line;

  bool SlotFound(std::size_t index) const noexcept { return ((found >> index) & 1u) != 0; }
};

/// `value` (decimal digits with "," as separator, as the meter sent them in
/// kW) times 1000, in the form NumberText writes with ",": the W text. False,
/// leaving `out` alone, when `value` is not a number.
bool ThousandfoldText(std::string_view value, FixedText& out) noexcept;

/// Decodes `received`: the text of one telegram up to its "!". Lines end in
/// CR LF or in LF alone. Runs in time linear in the text's length and never
/// fails; text that is not a telegram gives header_seen false.
DecodedTelegram DecodeTelegram(std::string_view received) noexcept;

}  // namespace tamrix::meter
