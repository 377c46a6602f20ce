// The request the logger answers: 16 bytes made from the inverter's serial
// number. The setup form writes it into the user values when it commits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tamrix::inverter {

using RequestFrame = std::array<std::uint8_t, 16>;

/// The setup form's OK stores the request frame in user elements 35 to 50,
/// one byte each, where the block and a setup check take it from.
inline constexpr std::size_t kRequestFirstElement = 35;
inline constexpr std::size_t kRequestBytes = std::tuple_size_v<RequestFrame>;

/// The value of a text of hexadecimal digits; characters that are not
/// hexadecimal digits add nothing but still take a place. For texts of at most
/// eight characters whose value fits 31 bits (the request frame passes two).
inline std::int32_t HexTextToInt(std::string_view text) noexcept {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    std::uint32_t digit = 0;
    if (c >= '1' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    value = value * 16 + digit;
  }
  return static_cast<std::int32_t>(value);
}

/// The request for the logger whose inverter has serial number `serial`
/// (0 to 2147483647): 68 02 40 30, the serial LSB first twice, 01 00, check, 16.
inline RequestFrame ComposeRequestFrame(std::uint32_t serial) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(serial));
  const std::string_view h(hex, 8);
  const auto byte = [&](std::size_t pos) {
    return static_cast<std::uint8_t>(HexTextToInt(h.substr(pos, 2)));
  };
  const std::uint8_t s0 = byte(6), s1 = byte(4), s2 = byte(2), s3 = byte(0);
  const unsigned sum = 115u + 2u * (unsigned{s0} + s1 + s2 + s3);
  return {0x68, 0x02, 0x40, 0x30, s0,
          s1,   s2,   s3,   s0,   s1,
          s2,   s3,   0x01, 0x00, static_cast<std::uint8_t>(sum & 0xFFu),
          0x16};
}

}  // namespace tamrix::inverter
