// Numbers as the blocks show them: general form, at most 15 significant digits,
// no trailing zeros, no separator for whole numbers.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/block/extended.h"

namespace tamrix::block {

/// Large enough for any value in this form, sign and separator included.
inline constexpr std::size_t kNumberTextSize = 48;

class NumberText {
 public:
  /// Formats `value` with `separator` as the decimal separator. Magnitudes from
  /// 1e-5 to below 1e15 are written without exponent.
  NumberText(Wide value, char separator) noexcept;
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  char buf_[kNumberTextSize];
  std::size_t len_ = 0;
};

/// Parses a decimal number written with `separator` (optional sign, digits,
/// one separator, digits; no blanks, no exponent). False for anything else.
bool ParseDecimal(std::string_view text, char separator, double& out) noexcept;

}  // namespace tamrix::block
