// Views on the host's packed value arrays. The host owns the memory; a view
// lives no longer than the export call that received the pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/block/extended.h"

namespace tamrix::block {

class ValueArray {
 public:
  explicit ValueArray(std::uint8_t* base) noexcept : base_(base) {}

  Wide Get(std::size_t index) const noexcept { return DecodeExtended(At(index)); }
  void Set(std::size_t index, Wide value) noexcept { EncodeExtended(value, At(index)); }
  /// Copies the element's 10 bytes as they are (no rounding, NaN payloads kept).
  ExtendedBytes Raw(std::size_t index) const noexcept {
    ExtendedBytes raw{};
    std::memcpy(raw.data(), At(index), kExtendedSize);
    return raw;
  }
  void SetRaw(std::size_t index, const ExtendedBytes& raw) noexcept {
    std::memcpy(At(index), raw.data(), kExtendedSize);
  }
  bool IsHigh(std::size_t index) const noexcept;

  std::uint8_t* At(std::size_t index) const noexcept { return base_ + kExtendedSize * index; }

 private:
  std::uint8_t* base_;
};

/// Logic levels: above 2.5 is high, exactly 2.5 is low; blocks drive 5.0 and 0.0.
inline constexpr Wide kLogicThreshold = 2.5L;
inline constexpr Wide kHigh = 5.0L;
inline constexpr Wide kLow = 0.0L;
inline bool IsHighLevel(Wide v) noexcept {
  return v > kLogicThreshold;
}
inline bool ValueArray::IsHigh(std::size_t index) const noexcept {
  return IsHighLevel(Get(index));
}

/// Rounds to the nearest whole number, halves to even, whatever the FPU's rounding mode.
Wide RoundHalfEven(Wide v) noexcept;

/// `v` rounded half to even, when that lies in [lo, hi]; otherwise nothing.
std::optional<std::int64_t> RoundedInRange(Wide v, std::int64_t lo, std::int64_t hi) noexcept;

}  // namespace tamrix::block
