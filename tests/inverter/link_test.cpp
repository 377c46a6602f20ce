/*
 * Checks the logger link code against fixed numbers and captured logger replies. Request frames
 * are built from a serial number, reply frames are vetted by CheckDataFrame, and only then are
 * their fields decoded into an InverterReading and its logged values. The value table test proves
 * that every field fits inside the shortest data frame without overlapping another field or the
 * serial text.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inverter/link.h"

namespace tamrix::inverter {
namespace {

// Reads a whole fixture file as raw bytes. If the file cannot be opened, the EXPECT fails without
// stopping the test and the result is an empty vector.
std::vector<std::uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(TAMRIX_SOURCE_DIR) + "/tests/fixtures/inverter/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value-initialised buffer stays zero past the copied bytes, and input longer than the buffer
// is cut off at its size.
ReplyBuffer ToBuffer(const std::vector<std::uint8_t>& bytes) {
  ReplyBuffer b{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
  return b;
}

TEST(RequestFrame, ComposedFromTheSerialNumber) {
  const struct {
    std::uint32_t serial;
    RequestFrame frame;
  } cases[] = {
      {1234567890,
       {0x68, 0x02, 0x40, 0x30, 0xD2, 0x02, 0x96, 0x49, 0xD2, 0x02, 0x96, 0x49, 0x01, 0x00, 0xD9,
        0x16}},
      {0, {0x68, 0x02, 0x40, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x73, 0x16}},
      {2147483647,
       {0x68, 0x02, 0x40, 0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x6B,
        0x16}},
  };
  // Worked check for serial 0: bytes 1 to 13 sum to 0x02+0x40+0x30+0x01 = 0x73, which is byte 14
  // of that frame.
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeRequestFrame(c.serial), c.frame) << c.serial;
    // The check byte is the low byte of the sum of bytes 1 to 13.
    unsigned sum = 0;
    for (int i = 1; i <= 13; ++i) sum += c.frame[static_cast<std::size_t>(i)];
    EXPECT_EQ(sum & 0xFF, c.frame[14]);
  }
}

TEST(HexTextToInt, DigitsByPlaceValueOthersAddNothing) {
  EXPECT_EQ(HexTextToInt("D2"), 0xD2);
  EXPECT_EQ(HexTextToInt("d2"), 0xD2);
  EXPECT_EQ(HexTextToInt("00"), 0);
  // Eight digits give the largest positive 32-bit value.
  EXPECT_EQ(HexTextToInt("7FFFFFFF"), 0x7FFFFFFF);
  EXPECT_EQ(HexTextToInt("1G"), 16);  // 'G' adds nothing but still takes a place
  // No digits give zero.
  EXPECT_EQ(HexTextToInt(""), 0);
}

TEST(ReplyFields, BigEndianUnsignedDividedInFloatingPoint) {
  ReplyBuffer b{};
  b[31] = 0x01;
  b[32] = 0x2C;
  // 0x012C is 300, and 300 / 10 gives 30.0.
  EXPECT_EQ(ReadWordBE(b, 31, 10), 30.0);
  b[31] = 0xFF;
  b[32] = 0xF6;
  // 0xFFF6 is 65526, divided by 10.
  EXPECT_DOUBLE_EQ(ReadWordBE(b, 31, 10), 6552.6);  // unsigned: no negative temperatures
  b[59] = 0xFF;
  b[60] = 0xFF;
  EXPECT_EQ(ReadWordBE(b, 59, 1), 65535.0);
  b[71] = b[72] = b[73] = b[74] = 0xFF;
  // 0xFFFFFFFF is 4294967295, and divided by 10 it keeps the half.
  EXPECT_DOUBLE_EQ(ReadLongBE(b, 71, 10), 429496729.5);
  b[15] = 'A';
  b[16] = 0;
  b[17] = 'B';
  // Both ends of the range are included, and a zero byte inside the range stays in the view.
  EXPECT_EQ(ReplyChars(b, 15, 17), std::string_view("A\0B", 3));
}

TEST(ReplyFrames, RealLoggerRepliesAreCheckedBeforeDecoding) {
  const struct {
    const char* file;
    FrameCheck check;
  } cases[] = {
      {"reply-139-with-firmware.bin", FrameCheck::kOk},
      {"reply-99-no-firmware.bin", FrameCheck::kOk},
      {"text-frame-no-inverter-data.bin", FrameCheck::kNotDataFrame},
      {"text-frame-data-send-ok-padded.bin", FrameCheck::kNotDataFrame},
  };
  for (const auto& c : cases) {
    const auto bytes = Fixture(c.file);
    EXPECT_EQ(CheckDataFrame(bytes), c.check) << c.file;
  }
}

TEST(ReplyFrames, DamagedFramesAreRefused) {
  const auto good = Fixture("reply-99-no-firmware.bin");
  ASSERT_EQ(good.size(), 99u);
  EXPECT_EQ(ExpectedFrameSize(good), 99u);
  EXPECT_EQ(CheckDataFrame({}), FrameCheck::kEmpty);
  // The first 60 bytes of a frame that announces 99.
  EXPECT_EQ(CheckDataFrame({good.data(), 60}), FrameCheck::kIncomplete);
  auto bad = good;
  // Flipping one bit in the body breaks the sum that the check byte holds.
  bad[40] ^= 0x01;
  EXPECT_EQ(CheckDataFrame(bad), FrameCheck::kBadCheckByte);
  bad = good;
  bad[98] = 0x17;
  EXPECT_EQ(CheckDataFrame(bad), FrameCheck::kBadEndByte);
  bad = good;
  bad[0] = 0xFF;
  EXPECT_EQ(CheckDataFrame(bad), FrameCheck::kNoStartByte);
  const std::vector<std::uint8_t> padding(99, 0xFF);
  // A buffer of padding with no frame in it at all.
  EXPECT_EQ(CheckDataFrame(padding), FrameCheck::kNoStartByte);
  // An intact data frame too short to hold the running time.
  std::vector<std::uint8_t> shortframe = {0x68, 20, 0x41, 0xB0};
  shortframe.resize(34, 0);
  unsigned sum = 0;
  for (std::size_t i = 1; i <= 31; ++i) sum += shortframe[i];
  // The cast keeps the low byte of the sum, as the check byte rule needs.
  shortframe[32] = static_cast<std::uint8_t>(sum);
  shortframe[33] = 0x16;
  EXPECT_EQ(CheckDataFrame(shortframe), FrameCheck::kTooShort);
  // Bytes after the first frame (a text frame, padding) do not matter.
  auto trailing = good;
  trailing.insert(trailing.end(), 40, 0xFF);
  EXPECT_EQ(CheckDataFrame(trailing), FrameCheck::kOk);
}

TEST(ReplyFrames, DecodesTheIndependentlyDecodedValues) {
  const struct {
    const char* file;
    const char* serial;
    const char* tmp;
    const char* vpv;
    const char* ipv;
    const char* vac;
    const char* iac;
    const char* pac;
    const char* etdy;
    const char* etot;
    const char* upt;
  } cases[] = {
      {"reply-139-with-firmware.bin", "NLDN012345CS4321", "43.1", "187.3", "8.1", "239.6", "10.8",
       "2615", "7.4", "65432.1", "5432.1"},
      {"reply-99-no-firmware.bin", "NLDN202013212035", "23.4", "118.3", "0", "224.5", "0.1", "0",
       "7.21", "12861.9", "3094"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ReplyBuffer b = ToBuffer(Fixture(c.file));
    InverterReading r;
    // The third argument is the decimal separator put into the value texts.
    DecodeReading(b, '.', r);
    EXPECT_EQ(SerialText(b), c.serial);
    EXPECT_EQ(r.Tmp, c.tmp);
    EXPECT_EQ(r.VPV, c.vpv);
    EXPECT_EQ(r.IPV, c.ipv);
    EXPECT_EQ(r.VAC, c.vac);
    EXPECT_EQ(r.IAC, c.iac);
    EXPECT_EQ(r.PAC, c.pac);
    EXPECT_EQ(r.Etdy, c.etdy);
    EXPECT_EQ(r.Etot, c.etot);
    EXPECT_EQ(r.UpT, c.upt);
  }
  InverterReading comma;
  DecodeReading(ToBuffer(Fixture("reply-139-with-firmware.bin")), ',', comma);
  // The same reply decoded with ',' differs only in the separator.
  EXPECT_EQ(comma.VAC, "239,6");
}

TEST(ReplyFrames, LoggedValuesKeepTheTablesColumnOrder) {
  InverterReading r;
  DecodeReading(ToBuffer(Fixture("reply-139-with-firmware.bin")), '.', r);
  // Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM: the order of the table's columns.
  const std::array<std::string_view, 8> expected = {"43.1", "7.4",   "187.3",   "8.1",
                                                    "2615", "239.6", "65432.1", "5432.1"};
  // PAC comes before VAC here, unlike the field order of InverterReading.
  EXPECT_EQ(LoggedValues(r), expected);
}

TEST(ValueTable, FieldsLieInTheShortestDataFrameApartFromEachOtherAndTheSerial) {
  // The shortest data frame a logger sends holds 99 bytes.
  EXPECT_LE(kDecodedBytes, 99u);
  // Each byte holds -1 while free. The serial bytes are marked 100 and value bytes get their
  // index, so a second claim on any byte fails the EXPECT.
  std::vector<int> owner(kDecodedBytes, -1);
  for (std::size_t k = kSerialFirst; k <= kSerialLast; ++k) owner[k] = 100;
  for (std::size_t i = 0; i < kInverterValueCount; ++i) {
    const InverterValue& v = kInverterValues[i];
    SCOPED_TRACE(v.pin);
    // After start, length, two control bytes and the two serial copies.
    EXPECT_GE(v.offset, 12u);
    for (std::size_t k = v.offset; k < v.offset + v.width; ++k) {
      // A field running past kDecodedBytes would lie outside the shortest frame.
      ASSERT_LT(k, owner.size());
      EXPECT_EQ(owner[k], -1) << "byte " << k;
      owner[k] = static_cast<int>(i);
    }
  }
}

TEST(ReplyFrames, SerialTextEndsAtTheFirstZeroByte) {
  ReplyBuffer b{};
  const char text[] = "ABCDEFGHIJKLMNOPQRS";
  // Nineteen letters from offset 15, with no zero byte inside the first 16.
  std::copy_n(text, 19, b.begin() + 15);
  EXPECT_EQ(SerialText(b), "ABCDEFGHIJKLMNOP");  // 16 characters at most
  // A zero at offset 20 leaves the five bytes 15 to 19.
  b[20] = 0;
  EXPECT_EQ(SerialText(b), "ABCDE");
}

}  // namespace
}  // namespace tamrix::inverter
