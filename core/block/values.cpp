/*
 * Rounds Wide values to whole numbers half to even, whatever the FPU rounding mode, and checks a
 * rounded value against an integer range. Inside ±2^53 it truncates through int64 instead of
 * calling libm. Larger values go through floor and fmod, and non-finite values are returned
 * unchanged.
 */
#include "core/block/values.h"

#include <cmath>

namespace tamrix::block {

Wide RoundHalfEven(Wide v) noexcept {
  // Settings are whole numbers nearly always: decide those without libm.
  constexpr Wide kExactLimit = 9007199254740992.0L;  // 2^53
  if (v > -kExactLimit && v < kExactLimit) {
    const auto whole = static_cast<std::int64_t>(v);  // truncates toward zero
    const Wide frac = v - static_cast<Wide>(whole);
    if (frac == 0) return v;
    // Truncation rounds negative values upward, so one is subtracted to get the floor. For -2.5:
    // whole is -2, frac -0.5, lower -3 and diff 0.5; -3 is odd, so the result is -2.
    const Wide lower = frac > 0 ? static_cast<Wide>(whole) : static_cast<Wide>(whole - 1);
    const Wide diff = v - lower;
    if (diff < 0.5L) return lower;
    if (diff > 0.5L) return lower + 1.0L;
    const auto lower_int = static_cast<std::int64_t>(lower);
    // % of an even negative number is 0, so negatives take the same test.
    return (lower_int % 2 == 0) ? lower : lower + 1.0L;
  }
  if (!std::isfinite(v)) return v;
  const Wide lower = std::floor(v);
  const Wide diff = v - lower;
  if (diff < 0.5L) return lower;
  if (diff > 0.5L) return lower + 1.0L;
  return std::fmod(lower, 2.0L) == 0.0L ? lower : lower + 1.0L;
}

std::optional<std::int64_t> RoundedInRange(Wide v, std::int64_t lo, std::int64_t hi) noexcept {
  const Wide r = RoundHalfEven(v);
  // NaN fails both comparisons and is refused here.
  if (!(r >= static_cast<Wide>(lo) && r <= static_cast<Wide>(hi))) return std::nullopt;
  // r is whole and lies within [lo, hi] here.
  return static_cast<std::int64_t>(r);
}

}  // namespace tamrix::block
