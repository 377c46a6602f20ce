// The host's value format: 80-bit x87 extended precision, 10 bytes, little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace tamrix::block {

inline constexpr std::size_t kExtendedSize = 10;
using ExtendedBytes = std::array<std::uint8_t, kExtendedSize>;

/// The widest native floating type; on x86 this is the x87 format itself.
using Wide = long double;

/// True where `long double` is the x87 80-bit format, so the codec is a plain copy.
inline constexpr bool kNativeExtended =
    sizeof(long double) >= 10 && __LDBL_MANT_DIG__ == 64 && __LDBL_MAX_EXP__ == 16384;

/// Portable conversions, independent of the native format (also used for tests on x86).
double DecodeExtendedPortable(const std::uint8_t* bytes) noexcept;
void EncodeExtendedPortable(double value, std::uint8_t* bytes) noexcept;

/// Decodes 10 bytes. Exact on x86; elsewhere correctly rounded to `Wide`.
/// Inline: every step decodes several values, and on x86 this is a plain copy.
inline Wide DecodeExtended(const std::uint8_t* bytes) noexcept {
  if constexpr (kNativeExtended) {
    long double v = 0;
    std::memcpy(&v, bytes, kExtendedSize);
    return v;
  } else {
    return static_cast<Wide>(DecodeExtendedPortable(bytes));
  }
}

/// Encodes into 10 bytes. Exact on x86; elsewhere exact for every `Wide` that fits.
inline void EncodeExtended(Wide value, std::uint8_t* bytes) noexcept {
  if constexpr (kNativeExtended) {
    std::memcpy(bytes, &value, kExtendedSize);
  } else {
    EncodeExtendedPortable(static_cast<double>(value), bytes);
  }
}

}  // namespace tamrix::block
