// Small helpers shared by the MySQL client tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::test {

// Reads pairs of hex digits in either case and skips any other character, so "1 1" gives {0x11}; a
// lone final digit is dropped.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // blanks and line breaks
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes each byte as two lowercase digits; the cast to uint8_t keeps a signed char such as -1
// from indexing out of range and gives "ff".
template <typename Range>
std::string ToHex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const auto b : bytes) {
    s.push_back(kDigits[static_cast<std::uint8_t>(b) >> 4]);
    s.push_back(kDigits[static_cast<std::uint8_t>(b) & 15]);
  }
  return s;
}

// Copies the characters as raw bytes, without a terminating NUL.
inline std::vector<std::uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace tamrix::test
