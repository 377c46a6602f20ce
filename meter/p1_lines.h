// Reading a P1 telegram's lines: what the decoder and the generation check
// both need, so that they read a line's code alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamrix::meter::p1 {

constexpr bool IsBlankOrControl(char c) noexcept {
  return static_cast<unsigned char>(c) <= 32;
}

// The line without the blanks and control characters it starts with.
constexpr std::string_view WithoutLeadingBlanks(std::string_view line) noexcept {
  std::size_t first = 0;
  while (first < line.size() && IsBlankOrControl(line[first])) ++first;
  return line.substr(first);
}

// The characters strictly between positions `open` and `close`; empty when
// either is missing or they are not in that order.
constexpr std::string_view Between(std::string_view s, std::size_t open,
                                   std::size_t close) noexcept {
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return {};
  }
  return s.substr(open + 1, close - open - 1);
}

constexpr bool AllDigits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A line's code without a billing-period suffix: "1-0:1.8.0*255" is read as
// "1-0:1.8.0". A suffix that is not all digits stays, so the code matches nothing.
constexpr std::string_view CodeOf(std::string_view code) noexcept {
  const std::size_t star = code.find('*');
  if (star == std::string_view::npos) return code;
  const std::string_view suffix = code.substr(star + 1);
  return !suffix.empty() && AllDigits(suffix) ? code.substr(0, star) : code;
}

// "0-n:24.1.0", "0-n:24.2.1" or "0-n:24.2.3": the channel digit and what the
// line is; false for any other code.
enum class MbusLine { kDeviceType, kReading };
constexpr bool ParseMbusCode(std::string_view code, unsigned& channel, MbusLine& kind) noexcept {
  if (code.size() != 10 || code[0] != '0' || code[1] != '-' || code[2] < '0' || code[2] > '9') {
    return false;
  }
  const std::string_view rest = code.substr(3);
  if (rest == ":24.1.0") {
    kind = MbusLine::kDeviceType;
  } else if (rest == ":24.2.1" || rest == ":24.2.3") {
    kind = MbusLine::kReading;
  } else {
    return false;
  }
  channel = static_cast<unsigned>(code[2] - '0');
  return true;
}

}  // namespace tamrix::meter::p1
