#include "meter/generation.h"

#include <cstddef>

#include "meter/p1_lines.h"

namespace tamrix::meter {

namespace {

using namespace p1;

// The line's code: what comes before its first "(", leading blanks dropped,
// read as the decoder reads it.
std::string_view LineCode(std::string_view line) noexcept {
  line = WithoutLeadingBlanks(line);
  const std::size_t open = line.find('(');
  return open == std::string_view::npos ? std::string_view() : CodeOf(line.substr(0, open));
}

// The digits in the line's first brackets; empty when anything else is there.
std::string_view FirstValue(std::string_view line) noexcept {
  const std::size_t open = line.find('(');
  const std::string_view value = Between(line, open, line.find(')', open));
  return AllDigits(value) ? value : std::string_view();
}

}  // namespace

TelegramGeneration GenerationOf(std::string_view telegram) noexcept {
  TelegramGeneration g;
  for (std::size_t pos = 0; pos < telegram.size();) {
    std::size_t lf = telegram.find('\n', pos);
    if (lf == std::string_view::npos) lf = telegram.size();
    const std::string_view line = telegram.substr(pos, lf - pos);
    pos = lf + 1;
    const std::string_view code = LineCode(line);
    unsigned channel = 0;
    MbusLine kind{};
    if (ParseMbusCode(code, channel, kind) && kind == MbusLine::kReading) {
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
