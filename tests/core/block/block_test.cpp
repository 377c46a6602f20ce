/*
 * Tests the block layer's value helpers against hand-written expectations rather than against each
 * other: the 10-byte x87 extended codec on its portable and native paths, a value array packed
 * over caller memory, half-to-even rounding with range checks, fifteen-digit number text and
 * strict decimal parsing, bounded text slots, and length-prefixed pin names. Each test works on
 * local buffers filled with a sentinel byte, so a stray write shows up as a changed byte.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/block/extended.h"
#include "core/block/number_text.h"
#include "core/block/pins.h"
#include "core/block/text.h"
#include "core/block/values.h"

namespace tamrix::block {
namespace {

struct BitPattern {
  const char* what;
  double value;
  ExtendedBytes bytes;  // little-endian: significand, then sign and exponent
};

// Written out by hand from the x87 layout, independent of the code under test.
const BitPattern kPatterns[] = {
    {"zero", 0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}},
    {"negative zero", -0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}},
    {"one", 1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
    {"2.5 exactly", 2.5, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0x40}},
    {"5.0", 5.0, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x01, 0x40}},
    {"255.5", 255.5, {0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x06, 0x40}},
    {"-1", -1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF}},
    {"2147483647", 2147483647.0, {0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x1D, 0x40}},
    {"-2147483648", -2147483648.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x1E, 0xC0}},
    {"4294967295", 4294967295.0, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x1E, 0x40}},
    {"infinity", std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
    {"-infinity",
     -std::numeric_limits<double>::infinity(),
     {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF}},
};

// Each pattern is checked both ways on both paths: the portable double codec first, then the
// native Wide type.
TEST(ExtendedCodec, DecodesAndEncodesKnownBitPatterns) {
  for (const auto& p : kPatterns) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(DecodeExtendedPortable(p.bytes.data()), p.value);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared separately to catch a lost
    // sign on negative zero.
    EXPECT_EQ(std::signbit(DecodeExtendedPortable(p.bytes.data())), std::signbit(p.value));
    ExtendedBytes out{};
    EncodeExtendedPortable(p.value, out.data());
    EXPECT_EQ(out, p.bytes);
    // The native path must agree bit for bit.
    EXPECT_EQ(static_cast<double>(DecodeExtended(p.bytes.data())), p.value);
    EncodeExtended(static_cast<Wide>(p.value), out.data());
    EXPECT_EQ(out, p.bytes);
  }
}

TEST(ExtendedCodec, NaNStaysNaN) {
  const ExtendedBytes quiet_nan = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F};
  // NaN payloads are not compared: the test only requires that a NaN decodes as NaN and that an
  // encoded NaN decodes back to one.
  EXPECT_TRUE(std::isnan(DecodeExtendedPortable(quiet_nan.data())));
  EXPECT_TRUE(std::isnan(DecodeExtended(quiet_nan.data())));
  ExtendedBytes out{};
  EncodeExtendedPortable(std::numeric_limits<double>::quiet_NaN(), out.data());
  EXPECT_TRUE(std::isnan(DecodeExtendedPortable(out.data())));
}

TEST(ExtendedCodec, DenormalsDecodeToTheirValue) {
  // Smallest x87 denormal is 2^-16445: far below double, so it reads as +0.
  const ExtendedBytes smallest = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DecodeExtendedPortable(smallest.data()), 0.0);
  // A denormal of the x87 format that double still holds exactly: 2^-16382 * 2^-1 is not,
  // but the native type does; check the native path against ldexp.
  if constexpr (kNativeExtended) {
    EXPECT_EQ(DecodeExtended(smallest.data()), std::ldexp(1.0L, -16445));
    const ExtendedBytes half_min = {0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0};
    // A zero exponent field means a denormal scaled by 2^-16382 with no implicit bit; the top
    // significand bit alone is 0.5, giving 2^-16383, and the lowest bit alone in smallest gives
    // 2^-63 times 2^-16382, which is 2^-16445.
    EXPECT_EQ(DecodeExtended(half_min.data()), std::ldexp(1.0L, -16383));
  }
  // The smallest double denormal, 2^-1074, as an x87 normal number.
  ExtendedBytes out{};
  const double tiny = std::numeric_limits<double>::denorm_min();
  // A double denormal has no implicit bit, so the encoder must normalise it into an x87 normal
  // number with the explicit bit set.
  EncodeExtendedPortable(tiny, out.data());
  EXPECT_EQ(DecodeExtendedPortable(out.data()), tiny);
  const ExtendedBytes expected = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B};  // 16383-1074 = 0x3BCD
  EXPECT_EQ(out, expected);
}

TEST(ExtendedCodec, PortableDecodeRoundsHalfToEven) {
  // 1 + 2^-53 lies halfway between two doubles: rounds down to 1 (even).
  const ExtendedBytes halfway = {0, 0x04, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(DecodeExtendedPortable(halfway.data()), 1.0);
  // 1 + 3 * 2^-53 is halfway too: rounds up to 1 + 2^-51 (even).
  const ExtendedBytes halfway_up = {0, 0x0C, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(DecodeExtendedPortable(halfway_up.data()), 1.0 + std::ldexp(1.0, -51));
}

TEST(ValueArray, PackedTenBytesApartAndLevels) {
  std::vector<std::uint8_t> mem(10 * 4, 0xEE);
  // ValueArray works in place over caller memory, with element i at offset 10*i; mem[9] is the
  // last byte of element 0 and mem[30] the first byte of element 3.
  ValueArray a(mem.data());
  a.Set(1, 2.5L);
  a.Set(2, 2.5000001L);
  EXPECT_EQ(mem[9], 0xEE);    // element 0 untouched
  EXPECT_EQ(mem[30], 0xEE);   // element 3 untouched
  EXPECT_FALSE(a.IsHigh(1));  // exactly 2.5 is low
  EXPECT_TRUE(a.IsHigh(2));
  // Raw and SetRaw copy the 10 bytes as they are, so element 3 becomes a bit-for-bit copy of
  // element 2.
  const ExtendedBytes raw = a.Raw(2);
  a.SetRaw(3, raw);
  EXPECT_EQ(0, std::memcmp(a.At(2), a.At(3), 10));
}

TEST(Rounding, HalvesGoToEven) {
  const struct {
    long double in, out;
  } cases[] = {{254.5L, 254}, {255.5L, 256}, {0.5L, 0},    {1.5L, 2},     {-0.5L, 0},
               {-1.5L, -2},   {2.4999L, 2},  {2.5001L, 3}, {1e10L, 1e10L}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << static_cast<double>(c.in);
  // The value is rounded first and the range is checked afterwards: 255.5 rounds to 256 and is
  // refused, -0.6 rounds to -1, and 2147483647.5 rounds to the even 2147483648, one past
  // INT32_MAX.
  EXPECT_EQ(RoundedInRange(254.5L, 0, 255), 254);
  EXPECT_FALSE(RoundedInRange(255.5L, 0, 255).has_value());
  EXPECT_FALSE(RoundedInRange(-0.6L, 0, 255).has_value());
  EXPECT_FALSE(RoundedInRange(std::numeric_limits<long double>::quiet_NaN(), 0, 255).has_value());
  EXPECT_EQ(RoundedInRange(2147483647.4L, INT32_MIN, INT32_MAX), INT32_MAX);
  EXPECT_FALSE(RoundedInRange(2147483647.5L, INT32_MIN, INT32_MAX).has_value());
}

// The text keeps at most fifteen significant digits and drops trailing zeros, so 1/3 gives fifteen
// 3s and 2/3 rounds its last digit up; negative zero prints without a sign, and 0.00001 switches
// to exponent form.
TEST(NumberText, GeneralFormWithFifteenDigits) {
  const struct {
    long double value;
    char sep;
    const char* text;
  } cases[] = {
      {30, '.', "30"},
      {234.7L, '.', "234.7"},
      {234.7L, ',', "234,7"},
      {429496729.5L, '.', "429496729.5"},
      {6552.6L, '.', "6552.6"},
      {65535, '.', "65535"},
      {0, '.', "0"},
      {-0.0L, '.', "0"},
      {0.1L, '.', "0.1"},
      {1.0L / 3, '.', "0.333333333333333"},
      {2.0L / 3, ',', "0,666666666666667"},
      {123456789012345.0L, '.', "123456789012345"},
      {-12.5L, ',', "-12,5"},
      {1193.0L, ',', "1193"},
      {0.00001L, '.', "1E-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.value, c.sep).view(), c.text) << c.text;
  }
  // Values read as doubles, as the decoders produce them.
  EXPECT_EQ(NumberText(0x092B / 10.0, '.').view(), "234.7");
  EXPECT_EQ(NumberText(1.193 * 1000, ',').view(), "1193");
}

TEST(NumberText, ParseDecimalAcceptsOnlyPlainNumbers) {
  double v = 0;
  // The separator passed in is the only one accepted, so with ',' the text "1.5" fails; leading
  // zeros and one leading '-' pass, while exponents, spaces, a lone sign or separator, and the
  // empty string fail.
  EXPECT_TRUE(ParseDecimal("001,250", ',', v));
  EXPECT_EQ(v, 1.25);
  EXPECT_TRUE(ParseDecimal("-12.5", '.', v));
  EXPECT_EQ(v, -12.5);
  EXPECT_TRUE(ParseDecimal("7", '.', v));
  EXPECT_EQ(v, 7);
  for (const char* bad : {"", "1.5", "1,2,3", " 1", "1e3", "abc", "-", ",", "1;DROP"}) {
    EXPECT_FALSE(ParseDecimal(bad, ',', v)) << bad;
  }
}

TEST(TextSlots, WritesAreBoundedAndReadsCopyOut) {
  // Eight '#' bytes past kTextCapacity would show any write beyond the capacity the slots assume.
  std::array<char, kTextCapacity + 8> big{};
  big.fill('#');
  char small[8] = "abc";
  char* slots[3] = {big.data(), small, nullptr};
  TextSlots t(slots);
  const std::string long_text(1000, 'x');
  // A 1000-character write is cut to kTextCapacity-1 characters plus a terminator, which lands at
  // index kTextCapacity-1.
  t.Write(0, long_text);
  EXPECT_EQ(big[kTextCapacity - 2], 'x');
  EXPECT_EQ(big[kTextCapacity - 1], '\0');
  EXPECT_EQ(big[kTextCapacity], '#');  // nothing past the assumed capacity
  EXPECT_EQ(t.Read(0).size(), kTextCapacity - 1);
  EXPECT_EQ(t.Read(1), "abc");
  EXPECT_EQ(t.Read(2), "");  // a missing buffer reads empty and is never written
  t.Write(2, "ignored");
  FixedText f;
  // FixedText applies the same capacity cut, and Append continues from what Assign left.
  f.Assign(long_text);
  EXPECT_EQ(f.size(), kTextCapacity - 1);
  f.Assign("PV");
  f.Append("_2024");
  EXPECT_EQ(f.view(), "PV_2024");
}

TEST(PinNames, LengthPrefixedAndBoundedByCount) {
  static constexpr std::string_view pins[] = {"Clk", "Time", "$GID"};
  std::uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  // The name is written as a length byte followed by the characters, with no terminator, so the
  // 0xAA after them stays.
  WritePinName(pins, 0, buf);
  const std::uint8_t clk[] = {3, 'C', 'l', 'k', 0xAA};
  EXPECT_EQ(0, std::memcmp(buf, clk, sizeof clk));
  WritePinName(pins, 257, buf);  // low 8 bits: pin 1
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(0, std::memcmp(buf + 1, "Time", 4));
  std::uint8_t untouched[16];
  std::memset(untouched, 0x55, sizeof untouched);
  // With three pins, channels 3 and above name none; 0x1FF still has low byte 255, so even after
  // masking it is out of range and leaves the buffer untouched.
  for (std::uint32_t channel : {3u, 4u, 255u, 0x1FFu}) {
    WritePinName(pins, channel, untouched);
    for (std::uint8_t b : untouched) EXPECT_EQ(b, 0x55) << channel;
  }
  EXPECT_TRUE(IsTextPin("$GID"));
  EXPECT_FALSE(IsTextPin("Clk"));
  EXPECT_TRUE(IsPlaceholder("nc"));
}

}  // namespace
}  // namespace tamrix::block
