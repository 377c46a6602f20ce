/*
 * Converts between double and the host's 10-byte little-endian x87 extended format without relying
 * on the native long double. Decoding reads the 64-bit significand from bytes 0 to 7 and sign and
 * exponent from bytes 8 and 9, handles infinity, NaN and zero, then rounds to 53 bits and scales
 * with ldexp. Encoding goes the other way through frexp and writes an explicit integer bit.
 */
#include "core/block/extended.h"

#include <cmath>
#include <limits>

namespace tamrix::block {

double DecodeExtendedPortable(const std::uint8_t* b) noexcept {
  std::uint64_t mant = 0;
  // Byte 7 is the most significant, so it is shifted in first.
  for (int i = 7; i >= 0; --i) mant = (mant << 8) | b[i];
  const unsigned se = static_cast<unsigned>(b[8]) | (static_cast<unsigned>(b[9]) << 8);
  const bool negative = (se & 0x8000u) != 0;
  const int exp = static_cast<int>(se & 0x7FFFu);
  double v;
  if (exp == 0x7FFF) {
    // Integer bit aside, a zero fraction is infinity; anything else is a NaN.
    v = (mant << 1) == 0 ? std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  } else if (mant == 0) {
    v = 0.0;
  } else {
    // value = mant * 2^(exp - 16383 - 63); denormals use exponent 1 - 16383.
    const int e = (exp == 0 ? 1 : exp) - 16383 - 63;
    // Round the 64-bit significand to 53 bits once, ties to even, then scale.
    int shift = 0;
    std::uint64_t m = mant;
    // shift counts the low bits beyond 53 significant ones; 1.0 (exponent 16383, mant 2^63) gives
    // shift 11, m 2^52 and e -63, so ldexp scales by 2^-52 and yields exactly 1.
    while ((m >> 53) != 0) {
      ++shift;
      m >>= 1;
    }
    if (shift > 0) {
      const std::uint64_t rest = mant & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (m & 1u) != 0)) ++m;
    }
    v = std::ldexp(static_cast<double>(m), e + shift);
  }
  return negative ? -v : v;
}

void EncodeExtendedPortable(double value, std::uint8_t* b) noexcept {
  std::uint64_t mant = 0;
  unsigned se = std::signbit(value) ? 0x8000u : 0u;
  if (std::isnan(value)) {
    se |= 0x7FFFu;
    // Integer bit and top fraction bit set: a quiet NaN. No payload is kept.
    mant = 0xC000000000000000ull;
  } else if (std::isinf(value)) {
    se |= 0x7FFFu;
    mant = 0x8000000000000000ull;
  } else if (value != 0.0) {
    int e = 0;
    const double f = std::frexp(std::fabs(value), &e);  // f in [0.5, 1)
    // f has at most 53 significant bits, so f * 2^64 lies in [2^63, 2^64) and converts exactly.
    // The exponent is e - 1 because the x87 significand is read as 1.xxx, which is 2f. For
    // example, 1.0 gives f 0.5 and e 1, hence mant 2^63 and exponent 16383.
    mant = static_cast<std::uint64_t>(std::ldexp(f, 64));
    se |= static_cast<unsigned>(e - 1 + 16383);
  }
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(mant >> (8 * i));
  b[8] = static_cast<std::uint8_t>(se);
  b[9] = static_cast<std::uint8_t>(se >> 8);
}

}  // namespace tamrix::block
