/*
 * Formats a Wide as the blocks' number text and parses such text back. Formatting writes NaN and
 * the infinities as fixed words. Other values go through to_chars in general form with 15 digits,
 * after which '.' becomes the caller's separator and 'e' becomes 'E'. Parsing checks each
 * character and copies it into a local buffer, with the separator turned into '.', so that
 * from_chars can read it.
 */
#include "core/block/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tamrix::block {

NumberText::NumberText(Wide value, char separator) noexcept {
  if (std::isnan(value)) {
    std::memcpy(buf_, "NAN", 3);
    len_ = 3;
    return;
  }
  if (std::isinf(value)) {
    const char* s = value < 0 ? "-INF" : "INF";
    len_ = std::strlen(s);
    std::memcpy(buf_, s, len_);
    return;
  }
  // -0 compares equal to 0, so this assignment clears the sign bit.
  if (value == 0) value = 0;  // no "-0"
  // The general form with 15 significant digits: plain notation from 1e-5 up to
  // below 1e15, exponent outside that, trailing zeros dropped.
  const auto r = std::to_chars(buf_, buf_ + sizeof buf_, value, std::chars_format::general, 15);
  len_ = static_cast<std::size_t>(r.ptr - buf_);
  for (std::size_t i = 0; i < len_; ++i) {
    if (buf_[i] == '.') buf_[i] = separator;
    if (buf_[i] == 'e') buf_[i] = 'E';
  }
}

bool ParseDecimal(std::string_view text, char separator, double& out) noexcept {
  // Each accepted input character writes exactly one character, so the size check keeps n inside
  // tmp.
  char tmp[kNumberTextSize * 2];
  if (text.empty() || text.size() >= sizeof tmp) return false;
  std::size_t i = 0, n = 0;
  bool digits = false, sep = false;
  if (text[0] == '-' || text[0] == '+') tmp[n++] = text[i++];
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      tmp[n++] = c;
    } else if (c == separator && !sep) {
      sep = true;
      tmp[n++] = '.';
    } else {
      return false;
    }
  }
  if (!digits) return false;
  // from_chars takes no leading '+', so it is skipped while a '-' is kept. With ',' as separator,
  // "+1,5" becomes "+1.5" and is parsed from "1.5".
  const char* begin = tmp[0] == '+' ? tmp + 1 : tmp;
  const auto r = std::from_chars(begin, tmp + n, out);
  // The whole text must be consumed, and out-of-range values are refused.
  return r.ec == std::errc{} && r.ptr == tmp + n;
}

}  // namespace tamrix::block
