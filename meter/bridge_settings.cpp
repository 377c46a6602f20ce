#include "meter/bridge_settings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "core/block/values.h"
#include "meter/block.h"

namespace tamrix::meter {

namespace {

// An element as a whole number in decimal digits; empty (an address that will
// not parse) when it is no number or far out of any range.
void AppendWhole(block::FixedText& text, block::Wide element) noexcept {
  const auto whole = block::RoundedInRange(element, INT32_MIN, INT32_MAX);
  if (!whole) return;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%" PRId64, *whole);
  if (n > 0) text.Append(std::string_view(digits, static_cast<std::size_t>(n)));
}

}  // namespace

int TimeoutFrom(block::Wide element) noexcept {
  const block::Wide ms = block::RoundHalfEven(element);
  if (!(ms >= kMinTimeoutMs)) return kMinTimeoutMs;
  if (ms > static_cast<block::Wide>(INT32_MAX)) return INT32_MAX;
  return static_cast<int>(ms);
}

ReaderSettings ReaderSettingsFrom(const block::ValueArray& user, int connect_timeout_ms,
                                  int read_timeout_ms, std::span<char> buffer) noexcept {
  ReaderSettings s;
  for (const std::size_t e : {kElemIp1, kElemIp2, kElemIp3, kElemIp4}) {
    if (e != kElemIp1) s.host.Append(".");
    AppendWhole(s.host, user.Get(e));
  }
  AppendWhole(s.port, user.Get(kElemPort));
  s.connect_timeout_ms = std::max(connect_timeout_ms, kMinTimeoutMs);
  s.read_timeout_ms = std::max(read_timeout_ms, kMinTimeoutMs);
  s.buffer = buffer;
  s.read_crc = user.Get(kElemDsmr45) == 1.0L;
  return s;
}

}  // namespace tamrix::meter
