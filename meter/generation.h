// Which generation of the P1 output a telegram shows, so that a meter read
// with the "DSMR 4/5: gas and CRC" box off can say what it misses. Pure and
// narrow: the block's step and tamrix-host's probe both ask it, and neither
// needs the decoder for it.
#pragma once

#include <string_view>

#include "core/block/text.h"

namespace tamrix::meter {

/// The caption of the box that turns on DSMR 4/5 gas and CRC (element 52).
inline constexpr std::string_view kDsmr45Box = "DSMR 4/5: gas and CRC";

struct TelegramGeneration {
  /// The main version its version line declares when it is 4 or later
  /// ("1-3:0.2.8(42)" 4, "1-3:0.2.8(50)" 5, the Belgian "0-0:96.1.4(50217)"
  /// 5); 0 when it has none.
  int declared = 0;
  /// A line of an M-Bus reading ("0-n:24.2.1" or "0-n:24.2.3"), which DSMR 2.2
  /// and 3 do not send.
  bool mbus_reading = false;

  /// Whether the meter's gas and CRC need the DSMR 4/5 box.
  constexpr bool NeedsDsmr45() const noexcept { return declared >= 4 || mbus_reading; }
  /// "DSMR 4", "DSMR 5", "DSMR 4/5" (an M-Bus reading without a version line
  /// of 4 or 5), or "DSMR 2.2/3".
  constexpr std::string_view Name() const noexcept {
    if (declared == 4) return "DSMR 4";
    if (declared == 5) return "DSMR 5";
    if (NeedsDsmr45()) return "DSMR 4/5";
    return "DSMR 2.2/3";
  }
};

/// Looks at the lines of `telegram` (CR LF or LF line ends, any text read
/// from a bridge). Never fails; text that is no telegram shows no generation.
TelegramGeneration GenerationOf(std::string_view telegram) noexcept;

/// The hint for a telegram that needs the box while it is off, in two parts
/// so that a block's diagnostics line reads "PLUGIN [N]: WHAT: WHY":
/// "the meter sends DSMR 5 telegrams" and "tick 'DSMR 4/5: gas and CRC' to
/// read its gas and check its CRC".
block::FixedText Dsmr45HintWhat(const TelegramGeneration& g) noexcept;
inline constexpr std::string_view kDsmr45HintWhy =
    "tick 'DSMR 4/5: gas and CRC' to read its gas and check its CRC";

}  // namespace tamrix::meter
