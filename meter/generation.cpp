#include "meter/generation.h"

#include <cstddef>

namespace tamrix::meter {

namespace {

constexpr bool IsBlankOrControl(char c) noexcept {
  return static_cast<unsigned char>(c) <= 32;
}

// The line's code: what comes before its first "(", blanks trimmed, a
// billing-period suffix ("*255") dropped.
std::string_view CodeOf(std::string_view line) noexcept {
  std::size_t b = 0;
  while (b < line.size() && IsBlankOrControl(line[b])) ++b;
  line.remove_prefix(b);
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos) return {};
  std::string_view code = line.substr(0, open);
  if (const std::size_t star = code.find('*'); star != std::string_view::npos)
    code = code.substr(0, star);
  return code;
}

// The digits in the line's first brackets; empty when anything else is there.
std::string_view FirstValue(std::string_view line) noexcept {
  const std::size_t open = line.find('(');
  const std::size_t close = line.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  const std::string_view value = line.substr(open + 1, close - open - 1);
  for (const char c : value) {
    if (c < '0' || c > '9') return {};
  }
  return value;
}

}  // namespace

TelegramGeneration GenerationOf(std::string_view telegram) noexcept {
  TelegramGeneration g;
  for (std::size_t pos = 0; pos < telegram.size();) {
    std::size_t lf = telegram.find('\n', pos);
    if (lf == std::string_view::npos) lf = telegram.size();
    const std::string_view line = telegram.substr(pos, lf - pos);
    pos = lf + 1;
    const std::string_view code = CodeOf(line);
    // "0-n:24.2.1" / "0-n:24.2.3" for channels 0 to 9.
    if (code.size() == 10 && code.substr(0, 2) == "0-" && code[2] >= '0' && code[2] <= '9' &&
        (code.substr(3) == ":24.2.1" || code.substr(3) == ":24.2.3")) {
      g.mbus_reading = true;
      continue;
    }
    // Version 42 is 4.2, 50 is 5.0; the Belgian 50217 is 5.02.17.
    if (code == "1-3:0.2.8" || code == "0-0:96.1.4") {
      const std::string_view version = FirstValue(line);
      if (version.size() < 2) continue;
      const int major = version[0] - '0';
      if (major >= 4 && major > g.declared) g.declared = major;
    }
  }
  return g;
}

block::FixedText Dsmr45HintWhat(const TelegramGeneration& g) noexcept {
  block::FixedText what("the meter sends ");
  what.Append(g.Name());
  what.Append(" telegrams");
  return what;
}

}  // namespace tamrix::meter
