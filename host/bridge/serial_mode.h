// How a serial line is set up: speed, data bits, parity and stop bits, as a
// user writes it ("115200 8N1"), and the two a P1 port uses. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrix::host::bridge {

struct SerialMode {
  long baud = 115200;
  int data_bits = 8;  ///< 5 to 8
  char parity = 'N';  ///< 'N', 'E' or 'O'
  int stop_bits = 1;  ///< 1 or 2

  friend bool operator==(const SerialMode&, const SerialMode&) = default;
  /// "115200 8N1".
  std::string Name() const;
};

/// DSMR 4 and 5 meters.
inline constexpr SerialMode kDsmr45Mode{115200, 8, 'N', 1};
/// DSMR 2.2 and 3 meters.
inline constexpr SerialMode kDsmr22Mode{9600, 7, 'E', 1};

/// What a diagram's serial_mode (or bridge --mode) asks for: one mode, or
/// "auto", which tries the P1 modes in turn until telegrams come.
struct ModeChoice {
  bool automatic = true;
  SerialMode fixed;  ///< when not automatic
};

/// "auto", or "BAUD DPS" (e.g. "115200 8N1", "9600 7E1") with a usual speed
/// from 1200 to 230400, 5 to 8 data bits, parity N, E or O and 1 or 2 stop
/// bits; nothing for anything else.
std::optional<ModeChoice> ParseModeChoice(std::string_view text);

/// What ParseModeChoice takes, for messages.
inline constexpr std::string_view kModeChoiceHelp =
    "\"auto\", \"115200 8N1\" (DSMR 4 and 5) or \"9600 7E1\" (DSMR 2.2 and 3)";

/// The mode "auto" tries first: the block's DSMR 4/5 box says which meter it
/// expects (ticked: 115200 8N1, else 9600 7E1).
inline constexpr SerialMode FirstAutoMode(bool dsmr45_ticked) {
  return dsmr45_ticked ? kDsmr45Mode : kDsmr22Mode;
}
/// The P1 mode "auto" falls back to from `m`.
inline constexpr SerialMode OtherAutoMode(const SerialMode& m) {
  return m == kDsmr45Mode ? kDsmr22Mode : kDsmr45Mode;
}

}  // namespace tamrix::host::bridge
