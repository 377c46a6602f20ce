/*
 * Names a serial mode as "BAUD DPS" and parses that form back, along with "auto". ParseModeChoice
 * accepts only the speeds in kSpeeds, the same ones the termios table in SetLine maps, so a parsed
 * mode never fails there for its speed.
 */
#include "host/bridge/serial_mode.h"

#include <algorithm>
#include <charconv>

namespace tamrix::host::bridge {

namespace {
constexpr long kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
}  // namespace

std::string SerialMode::Name() const {
  return std::to_string(baud) + " " + std::to_string(data_bits) + parity +
         std::to_string(stop_bits);
}

// Needs exactly one space. "9600 7E1" splits into "9600" and "7E1", giving 9600, 7, 'E' and 1.
// "9600  7E1" leaves the frame " 7E1", four characters long, and fails.
std::optional<ModeChoice> ParseModeChoice(std::string_view text) {
  if (text == "auto") return ModeChoice{};
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view speed = text.substr(0, space);
  const std::string_view frame = text.substr(space + 1);
  SerialMode m;
  const auto [end, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), m.baud);
  if (ec != std::errc() || end != speed.data() + speed.size() ||
      std::find(std::begin(kSpeeds), std::end(kSpeeds), m.baud) == std::end(kSpeeds))
    return std::nullopt;
  if (frame.size() != 3 || frame[0] < '5' || frame[0] > '8' ||
      std::string_view("NEO").find(frame[1]) == std::string_view::npos ||
      (frame[2] != '1' && frame[2] != '2'))
    return std::nullopt;
  m.data_bits = frame[0] - '0';
  m.parity = frame[1];
  m.stop_bits = frame[2] - '0';
  return ModeChoice{false, m};
}

}  // namespace tamrix::host::bridge
