// Telegram decoding: line rules, the real telegrams, and text that is no telegram.
#include "meter/telegram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block/number_text.h"
#include "tests/meter/p1_fixture.h"

namespace tamrix::meter {

// Names the fault in a failed expectation.
[[maybe_unused]] static void PrintTo(TelegramFault f, std::ostream* os) {
  const char* name = "?";
  switch (f) {
    case TelegramFault::kNone:
      name = "none";
      break;
    case TelegramFault::kNoHeader:
      name = "no header";
      break;
    case TelegramFault::kCrcMismatch:
      name = "CRC mismatch";
      break;
    case TelegramFault::kNoValues:
      name = "no values";
      break;
    case TelegramFault::kBadValue:
      name = "bad value";
      break;
    case TelegramFault::kOddUnit:
      name = "odd unit";
      break;
  }
  *os << name;
}

namespace {

using namespace std::string_literals;
using testing::ReadP1Fixture;
using testing::UpToCrc;
using testing::UpToEndMark;
using testing::WithLfOnly;

// Slot number -> text expected on it; every other slot must stay unwritten
// with its reading value "0".
using SlotTexts = std::map<std::size_t, std::string>;

void ExpectSlots(const DecodedTelegram& d, const SlotTexts& expected, const std::string& what) {
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    const std::size_t slot = kFirstValueSlot + i;
    const auto it = expected.find(slot);
    if (it == expected.end()) {
      EXPECT_FALSE(d.SlotFound(i)) << what << ": slot " << slot;
      EXPECT_EQ(SlotValue(d.reading, i).view(), "0") << what << ": slot " << slot;
    } else {
      EXPECT_TRUE(d.SlotFound(i)) << what << ": slot " << slot;
      EXPECT_EQ(SlotValue(d.reading, i).view(), it->second) << what << ": slot " << slot;
    }
  }
}

std::string Telegram(const std::string& lines) {
  return "/XMX5LGBBFG1012463936\r\n\r\n" + lines + "\r\n!";
}

struct LineCase {
  const char* lines;
  SlotTexts slots;
};

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, DecodeToTheirSlots) {
  const LineCase& c = GetParam();
  const DecodedTelegram d = DecodeTelegram(Telegram(c.lines));
  ASSERT_NE(d.fault, TelegramFault::kNoHeader);
  EXPECT_NE(d.fault, TelegramFault::kBadValue) << d.fault_line.view();
  ExpectSlots(d, c.slots, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineRules,
    ::testing::Values(
        // Leading zeros stay, the unit goes, "." becomes ",".
        LineCase{"1-0:1.8.1(001.250*kWh)", {{10, "001,250"}}},
        // kW become W.
        LineCase{"1-0:1.7.0(01.193*kW)", {{14, "1193"}}},
        LineCase{"1-0:1.7.0(00.000*kW)", {{14, "0"}}},
        LineCase{"1-0:2.7.0(0001.01*kW)", {{15, "1010"}}},
        LineCase{"1-0:62.7.0(00.0005*kW)", {{27, "0,5"}}},
        LineCase{"1-0:32.7.0(230.1*V)", {{16, "230,1"}}},
        LineCase{"1-0:71.7.0(0.86*A)", {{21, "0,86"}}},
        LineCase{"0-0:96.14.0(0002)", {{28, "0002"}}},
        // 9 December 2010, 11:30:20, winter time.
        LineCase{"0-0:1.0.0(101209113020W)", {{29, "09-12-2010 11:30 W"}}},
        LineCase{"0-0:1.0.0(1012)", {{29, "-12-2010 : "}}},
        // DSMR 2.2 / 3.0 gas: the value alone on the line after the gas meter's line.
        LineCase{"0-1:24.3.0(090212160000)(00)(60)(1)(0-1:24.2.1)(m3)\r\n(00001.001)",
                 {{30, "00001,001"}}},
        // DSMR 4 / 5 gas is not read.
        LineCase{"0-1:24.2.1(101209112500W)(12785.123*m3)", {}},
        // A longer variant of a known code is another code.
        LineCase{"1-0:1.8.10(000001.000*kWh)\r\n1-0:1.8(1*kWh)", {}},
        // The later of two lines wins.
        LineCase{"1-0:1.8.1(1.000*kWh)\r\n1-0:1.8.1(2.000*kWh)", {{10, "2,000"}}},
        // Missing "*": empty unit value; missing ")": empty bracket value.
        LineCase{"1-0:1.8.2(000002.399)\r\n0-0:96.14.0(0002", {{11, ""}, {28, ""}}},
        LineCase{"1-0:32.7.0(230.1*V", {{16, "230,1"}}},
        // Blanks and control characters around a line do not count; "=" ends a line.
        LineCase{"  \t1-0:2.8.2(000000.011*kWh) \x01", {{13, "000000,011"}}},
        LineCase{"1-0:2.8.1(12=3*kWh)", {{12, ""}}},
        // Recognised but unused codes, lines without "(", unknown codes.
        LineCase{"1-0:32.32.0(00000)\r\n0-0:96.13.0(303132)\r\n1-0:99.97.0(1)(0-0:96.7.19)(19*s)"
                 "\r\nno bracket\r\n0-0:96.3.10(1)",
                 {}}));

class BadTimes1000 : public ::testing::TestWithParam<const char*> {};

TEST_P(BadTimes1000, IsReportedAndLeftAsMissing) {
  const std::string line = GetParam();
  const DecodedTelegram d = DecodeTelegram(Telegram("1-0:1.8.1(000004.426*kWh)\r\n" + line +
                                                    "\r\n1-0:2.7.0(bad*kW)\r\n0-0:96.14.0(0001)"));
  ASSERT_NE(d.fault, TelegramFault::kNoHeader);
  EXPECT_EQ(d.fault, TelegramFault::kBadValue);
  // The first bad line is the one reported; the others decode as usual.
  EXPECT_EQ(d.fault_line.view(), line);
  ExpectSlots(d, {{10, "000004,426"}, {28, "0001"}}, line);
}

INSTANTIATE_TEST_SUITE_P(Table, BadTimes1000,
                         ::testing::Values("1-0:1.7.0()", "1-0:1.7.0(01.193)", "1-0:21.7.0(abc*kW)",
                                           "1-0:42.7.0(1.2.3*kW)", "1-0:62.7.0(*kW)",
                                           "1-0:41.7.0( 1.5*kW)"));

struct FixtureCase {
  const char* file;
  SlotTexts slots;
};

class RealTelegrams : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(RealTelegrams, DecodeWithCrLfAndWithLfAlone) {
  const FixtureCase& c = GetParam();
  const std::string received = UpToEndMark(ReadP1Fixture(c.file));
  for (const std::string& text : {received, WithLfOnly(received)}) {
    const DecodedTelegram d = DecodeTelegram(text);
    ASSERT_NE(d.fault, TelegramFault::kNoHeader) << c.file;
    EXPECT_NE(d.fault, TelegramFault::kBadValue) << d.fault_line.view();
    ExpectSlots(d, c.slots, c.file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealTelegrams,
    ::testing::Values(FixtureCase{"dsmr22.txt",
                                  {{10, "00001,001"},
                                   {11, "00001,001"},
                                   {12, "00001,001"},
                                   {13, "00001,001"},
                                   {14, "1010"},
                                   {15, "0"},
                                   {28, "0001"},
                                   {30, "00001,001"}}},
                      FixtureCase{"dsmr30.txt",
                                  {{10, "12345,678"},
                                   {11, "12345,678"},
                                   {12, "12345,678"},
                                   {13, "12345,678"},
                                   {14, "1190"},
                                   {15, "0"},
                                   {28, "0002"},
                                   {30, "00001,001"}}},
                      FixtureCase{"dsmr42.txt",
                                  {{10, "001581,123"},
                                   {11, "001435,706"},
                                   {12, "000000,000"},
                                   {13, "000000,000"},
                                   {14, "2027"},
                                   {15, "0"},
                                   {19, "000"},
                                   {20, "006"},
                                   {21, "002"},
                                   {22, "170"},
                                   {23, "1247"},
                                   {24, "209"},
                                   {25, "0"},
                                   {26, "0"},
                                   {27, "0"},
                                   {28, "0002"},
                                   {29, "13-11-2016 20:57 W"}}},
                      FixtureCase{"dsmr50.txt", {{10, "000004,426"}, {11, "000002,399"},
                                                 {12, "000002,444"}, {13, "000000,000"},
                                                 {14, "244"},        {15, "0"},
                                                 {16, "0230,0"},     {17, "0230,0"},
                                                 {18, "0229,0"},     {19, "0,48"},
                                                 {20, "0,44"},       {21, "0,86"},
                                                 {22, "70"},         {23, "32"},
                                                 {24, "142"},        {25, "0"},
                                                 {26, "0"},          {27, "0"},
                                                 {28, "0002"},       {29, "02-01-2017 19:20 W"}}},
                      FixtureCase{"dsmr50-gas-on-channel-2.txt",
                                  {{10, "002130,115"}, {11, "000245,467"},
                                   {12, "000000,000"}, {13, "000000,000"},
                                   {14, "111"},        {15, "0"},
                                   {16, "229,9"},      {17, "229,2"},
                                   {18, "222,9"},      {19, "000"},
                                   {20, "000"},        {21, "001"},
                                   {22, "56"},         {23, "0"},
                                   {24, "55"},         {25, "0"},
                                   {26, "0"},          {27, "0"},
                                   {28, "0001"},       {29, "26-04-2020 22:33 S"}}},
                      FixtureCase{"belgium-emucs171.txt",
                                  {{10, "000000,034"}, {11, "000015,758"},
                                   {12, "000000,000"}, {13, "000000,011"},
                                   {14, "0"},          {15, "0"},
                                   {16, "234,7"},      {17, "234,7"},
                                   {18, "234,7"},      {19, "000,00"},
                                   {20, "000,00"},     {21, "000,00"},
                                   {22, "0"},          {23, "0"},
                                   {24, "0"},          {25, "0"},
                                   {26, "0"},          {27, "0"},
                                   {28, "0001"},       {29, "12-05-2020 13:54 S"}}}));

TEST(NoTelegram, TextWithoutHeaderDecodesNothing) {
  const std::string dsmr50 = UpToEndMark(ReadP1Fixture("dsmr50.txt"));
  const std::vector<std::string> texts = {
      "",
      "!",
      // A connection that began in the middle of a telegram.
      dsmr50.substr(dsmr50.find("1-0:1.8.1")),
      dsmr50.substr(5),
      // "/" only counts at the very start of a line.
      " /ISk5\\2MT382-1000\r\n1-0:1.8.1(000004.426*kWh)\r\n!",
      "garbage \x7f\xff without line ends",
  };
  for (const std::string& text : texts) {
    const DecodedTelegram d = DecodeTelegram(text);
    EXPECT_EQ(d.fault, TelegramFault::kNoHeader) << text;
    EXPECT_EQ(d.found, 0u) << text;
    EXPECT_NE(d.fault, TelegramFault::kBadValue) << text;
  }
}

TEST(Splitting, EndsOnTextWithoutLineEndsOrClosingMark) {
  // Each of these would keep a splitter that waits for "!" after the last line end going.
  const std::vector<std::pair<std::string, SlotTexts>> cases = {
      {"/hdr\r\n1-0:1.8.1(7*kWh)", {{10, "7"}}},
      {"/hdr\n1-0:1.8.1(7*kWh)\n0-0:96.14.0(0001)", {{10, "7"}, {28, "0001"}}},
      {"/hdr\r\n1-0:1.8.1(7*kWh)\r\n!\r\n0-0:96.14.0(0001)\r\n", {{10, "7"}, {28, "0001"}}},
      {"/hdr\r\r\n1-0:1.8.1(7*kWh)\r\r\n  !  \r\n", {{10, "7"}}},
      {"/hdr\r\n\r\n\r\n \r\n", {}},
  };
  for (const auto& [text, slots] : cases) {
    const DecodedTelegram d = DecodeTelegram(text);
    EXPECT_NE(d.fault, TelegramFault::kNoHeader) << text;
    ExpectSlots(d, slots, text);
  }
}

// With the DSMR 4/5 switch on, a telegram with its CRC as the reader takes it.
std::string WithCrc(const std::string& telegram) {
  const std::size_t bang = telegram.find('!');
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X",
                TelegramCrc(std::string_view(telegram).substr(telegram.find('/'),
                                                              bang - telegram.find('/') + 1)));
  return telegram.substr(0, bang + 1) + crc;
}

constexpr DecodeOptions kDsmr45{.dsmr45 = true};

struct Dsmr45Case {
  const char* file;
  CrcCheck crc;
  const char* gas;  // on "$Gas" with the switch on
};

class RealTelegramsDsmr45 : public ::testing::TestWithParam<Dsmr45Case> {};

// Switched on, the real telegrams pass their CRC and give the gas meter's
// reading; every other value is as with the switch off.
TEST_P(RealTelegramsDsmr45, PassTheCrcAndGiveTheGas) {
  const Dsmr45Case& c = GetParam();
  const std::string telegram = ReadP1Fixture(c.file);
  const DecodedTelegram off = DecodeTelegram(UpToEndMark(telegram));
  const DecodedTelegram on = DecodeTelegram(UpToCrc(telegram), kDsmr45);
  ASSERT_NE(on.fault, TelegramFault::kNoHeader);
  EXPECT_EQ(on.crc, c.crc);
  EXPECT_NE(on.fault, TelegramFault::kBadValue);
  EXPECT_NE(on.fault, TelegramFault::kOddUnit) << on.fault_line.view();
  const std::size_t gas = 30 - kFirstValueSlot;
  EXPECT_TRUE(on.SlotFound(gas));
  EXPECT_EQ(SlotValue(on.reading, gas).view(), c.gas);
  EXPECT_EQ(on.found | (1u << gas), off.found | (1u << gas));
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    if (i != gas) {
      EXPECT_EQ(SlotValue(on.reading, i).view(), SlotValue(off.reading, i).view()) << i;
    }
  }
  // Off, the switch's lines and the CRC change nothing.
  EXPECT_EQ(DecodeTelegram(UpToCrc(telegram)).found, off.found);
  EXPECT_EQ(off.crc, CrcCheck::kAbsent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealTelegramsDsmr45,
    ::testing::Values(Dsmr45Case{"dsmr22.txt", CrcCheck::kAbsent, "00001,001"},
                      Dsmr45Case{"dsmr30.txt", CrcCheck::kAbsent, "00001,001"},
                      Dsmr45Case{"dsmr42.txt", CrcCheck::kPassed, "00981,443"},
                      Dsmr45Case{"dsmr50.txt", CrcCheck::kPassed, "00000,107"},
                      // Channel 1 has no m3 reading; channel 2 is the gas meter.
                      Dsmr45Case{"dsmr50-gas-on-channel-2.txt", CrcCheck::kPassed, "00246,138"},
                      // Gas on 24.2.3; the water meter (007) on channel 2 is not gas.
                      Dsmr45Case{"belgium-emucs171.txt", CrcCheck::kPassed, "00112,384"}));

// A corrupted telegram is not decoded at all; one that is not corrupted but
// came without CRC (DSMR 2.2 / 3) is.
TEST(Crc, AnyChangedByteOrBadCrcTextIsAMismatch) {
  for (const char* file : {"dsmr42.txt", "dsmr50.txt", "belgium-emucs171.txt"}) {
    const std::string good = UpToCrc(ReadP1Fixture(file));
    const std::size_t bang = good.find('!');
    std::vector<std::pair<std::string, std::string>> bad;
    for (const std::size_t at : {std::size_t{0}, good.find("1-0:1.8.1") + 12, bang - 3, bang - 1}) {
      std::string changed = good;
      changed[at] = changed[at] == '1' ? '2' : '1';
      bad.emplace_back("byte " + std::to_string(at), changed);
    }
    bad.emplace_back("CRC digit",
                     good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"));
    bad.emplace_back("three digits", good.substr(0, good.size() - 1));
    bad.emplace_back("no hex", good.substr(0, bang + 1) + "XYZW");
    bad.emplace_back("five digits", good + "0");
    bad.emplace_back("LF alone", UpToCrc(WithLfOnly(ReadP1Fixture(file))));
    for (const auto& [what, text] : bad) {
      const DecodedTelegram d = DecodeTelegram(text, kDsmr45);
      if (what == "byte 0") {
        // Without its "/" there is no telegram, so nothing to check.
        EXPECT_EQ(d.fault, TelegramFault::kNoHeader) << file << ": " << what;
        continue;
      }
      EXPECT_EQ(d.fault, TelegramFault::kCrcMismatch) << file << ": " << what;
      EXPECT_EQ(d.crc, CrcCheck::kMismatch) << file << ": " << what;
      EXPECT_EQ(d.found, 0u) << file << ": " << what;
    }
  }
}

// The table-driven CRC against the bit-by-bit definition, for every length
// around its step and every place of a changed byte.
TEST(Crc, MatchesTheBitwiseDefinition) {
  const auto bitwise = [](std::string_view bytes) {
    unsigned crc = 0;
    for (const char c : bytes) {
      crc ^= static_cast<unsigned char>(c);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
  };
  const std::string telegram = UpToCrc(ReadP1Fixture("dsmr50.txt"));
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string bytes = telegram.substr(0, length);
    EXPECT_EQ(TelegramCrc(bytes), bitwise(bytes)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      bytes[at] = static_cast<char>(bytes[at] ^ 0xA5);
      EXPECT_EQ(TelegramCrc(bytes), bitwise(bytes)) << length << " " << at;
      bytes[at] = static_cast<char>(bytes[at] ^ 0xA5);
    }
  }
  EXPECT_EQ(TelegramCrc(telegram), bitwise(telegram));
  EXPECT_EQ(TelegramCrc("123456789"), 0xBB3Du);  // the published check value of CRC-16/ARC
}

// A bridge that turns CR LF into LF alone breaks the meter's CRC; a telegram
// whose CRC was made over LF line ends passes.
TEST(Crc, LfOnlyTelegrams) {
  const std::string lf = WithLfOnly(ReadP1Fixture("dsmr50.txt"));
  EXPECT_EQ(DecodeTelegram(UpToCrc(lf), kDsmr45).crc, CrcCheck::kMismatch);
  const DecodedTelegram own = DecodeTelegram(WithCrc(lf), kDsmr45);
  EXPECT_EQ(own.crc, CrcCheck::kPassed);
  EXPECT_EQ(SlotValue(own.reading, 30 - kFirstValueSlot).view(), "00000,107");
  EXPECT_EQ(SlotValue(own.reading, 0).view(), "000004,426");
  // Off, as today: decoded, no gas.
  const DecodedTelegram off = DecodeTelegram(UpToEndMark(lf));
  EXPECT_FALSE(off.SlotFound(30 - kFirstValueSlot));
  EXPECT_EQ(SlotValue(off.reading, 0).view(), "000004,426");
}

struct GasCase {
  const char* what;
  const char* lines;
  const char* gas;  // nullptr: no gas reading
};

class Dsmr45Gas : public ::testing::TestWithParam<GasCase> {};

TEST_P(Dsmr45Gas, LowestGasChannelInM3) {
  const GasCase& c = GetParam();
  const DecodedTelegram d = DecodeTelegram(WithCrc(Telegram(c.lines)), kDsmr45);
  ASSERT_EQ(d.crc, CrcCheck::kPassed) << c.what;
  if (c.gas == nullptr) {
    ExpectSlots(d, {}, c.what);
  } else {
    ExpectSlots(d, {{30, c.gas}}, c.what);
  }
  // Off, no 24.2.x line is read.
  ExpectSlots(DecodeTelegram(Telegram(c.lines)), {}, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dsmr45Gas,
    ::testing::Values(
        GasCase{"one gas meter", "0-1:24.1.0(003)\r\n0-1:24.2.1(101209112500W)(12785.123*m3)",
                "12785,123"},
        GasCase{"water first, gas second",
                "0-1:24.1.0(007)\r\n0-1:24.2.1(101209112500W)(00010.000*m3)\r\n"
                "0-2:24.1.0(003)\r\n0-2:24.2.1(101209112500W)(00020.000*m3)",
                "00020,000"},
        GasCase{"gas listed after a lower water channel",
                "0-3:24.1.0(003)\r\n0-3:24.2.1(101209112500W)(00030.000*m3)\r\n"
                "0-2:24.1.0(007)\r\n0-2:24.2.1(101209112500W)(00020.000*m3)",
                "00030,000"},
        GasCase{"heat meter in GJ, gas on 24.2.3",
                "0-1:24.1.0(003)\r\n0-1:24.2.1(101209112500W)(00001.000*GJ)\r\n"
                "0-2:24.1.0(003)\r\n0-2:24.2.3(101209112500W)(00002.500*m3)",
                "00002,500"},
        GasCase{"gas channel without an m3 value is passed over",
                "0-1:24.1.0(003)\r\n0-1:24.2.1(700101010000W)(00000000)\r\n"
                "0-2:24.1.0(003)\r\n0-2:24.2.1(101209112500W)(00246.138*m3)",
                "00246,138"},
        GasCase{
            "no device-type lines: lowest channel in m3",
            "0-2:24.2.1(101209112500W)(00002.000*m3)\r\n0-1:24.2.1(101209112500W)(00001.000*m3)",
            "00001,000"},
        GasCase{"device type 3 written short", "0-1:24.1.0(3)\r\n0-1:24.2.1(1)(5.5*m3)", "5,5"},
        GasCase{"only water", "0-1:24.1.0(007)\r\n0-1:24.2.1(101209112500W)(00010.000*m3)",
                nullptr},
        GasCase{"a channel with no type line where others have one",
                "0-1:24.2.1(101209112500W)(00010.000*m3)\r\n0-2:24.1.0(007)", nullptr},
        GasCase{"one bracket only", "0-1:24.1.0(003)\r\n0-1:24.2.1(00010.000*m3)", nullptr},
        GasCase{"longer code", "0-1:24.1.0(003)\r\n0-1:24.2.10(1)(00010.000*m3)", nullptr}));

struct UnitCase {
  const char* line;
  SlotTexts slots;
  bool odd_unit;
};

class Units : public ::testing::TestWithParam<UnitCase> {};

// The unit after "*" is read: Wh and W are scaled to the row's kWh and W;
// kWh, kW, V, A and no unit are as before; any other unit is taken as the
// row's and reported.
TEST_P(Units, AreReadNotAssumed) {
  const UnitCase& c = GetParam();
  for (const DecodeOptions options : {DecodeOptions{}, kDsmr45}) {
    const DecodedTelegram d = DecodeTelegram(Telegram(c.line), options);
    EXPECT_EQ(d.fault, c.odd_unit ? TelegramFault::kOddUnit : TelegramFault::kNone) << c.line;
    EXPECT_EQ(d.fault_line.view(), c.odd_unit ? c.line : "") << c.line;
    ExpectSlots(d, c.slots, c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Units,
    ::testing::Values(UnitCase{"1-0:1.8.1(0004426*Wh)", {{10, "4,426"}}, false},
                      UnitCase{"1-0:2.8.2(000000.5*Wh)", {{13, "0,0005"}}, false},
                      UnitCase{"1-0:1.8.2(123456789012345*Wh)", {{11, "123456789012,345"}}, false},
                      UnitCase{"1-0:1.8.1(000004.426*kWh)", {{10, "000004,426"}}, false},
                      UnitCase{"1-0:1.7.0(00244*W)", {{14, "244"}}, false},
                      UnitCase{"1-0:22.7.0(0012.5*W)", {{25, "12,5"}}, false},
                      UnitCase{"1-0:1.7.0(00.244*kW)", {{14, "244"}}, false},
                      UnitCase{"1-0:32.7.0(230.1*V)", {{16, "230,1"}}, false},
                      UnitCase{"1-0:31.7.0(001*A)", {{19, "001"}}, false},
                      UnitCase{"1-0:31.7.0(001)", {{19, ""}}, false},
                      UnitCase{"1-0:1.8.1(000004.426*MWh)", {{10, "000004,426"}}, true},
                      UnitCase{"1-0:1.7.0(00.244*kVA)", {{14, "244"}}, true},
                      UnitCase{"1-0:32.7.0(0.2301*kV)", {{16, "0,2301"}}, true},
                      UnitCase{"1-0:71.7.0(860*mA)", {{21, "860"}}, true},
                      UnitCase{"1-0:1.8.1(1*wh)", {{10, "1"}}, true}));

TEST(Units, AnOddUnitIsReportedOnceAndAWhValueNotANumberOutranksIt) {
  const std::string odd = "1-0:32.7.0(1*kV)\r\n1-0:52.7.0(2*kV)";
  const DecodedTelegram d = DecodeTelegram(Telegram(odd));
  EXPECT_EQ(d.fault, TelegramFault::kOddUnit);
  EXPECT_EQ(d.fault_line.view(), "1-0:32.7.0(1*kV)");
  // A bad value before or after the odd units is the one reported.
  for (const std::string& lines : {odd + "\r\n1-0:1.8.1(x.1*Wh)", "1-0:1.8.1(x.1*Wh)\r\n" + odd}) {
    const DecodedTelegram bad = DecodeTelegram(Telegram(lines));
    EXPECT_EQ(bad.fault, TelegramFault::kBadValue) << lines;
    EXPECT_EQ(bad.fault_line.view(), "1-0:1.8.1(x.1*Wh)") << lines;
    EXPECT_FALSE(bad.SlotFound(0)) << lines;
    EXPECT_TRUE(bad.IsReading()) << lines;
  }
}

// A header and not one of the block's lines: no values. A telegram that lacks
// only some lines has values.
TEST(NoValues, HeaderWithoutAnyKnownLine) {
  const std::string dsmr50 = UpToEndMark(ReadP1Fixture("dsmr50.txt"));
  std::string cr_only = dsmr50;
  for (char& ch : cr_only) {
    if (ch == '\n') ch = '\r';
  }
  struct Case {
    std::string text;
    bool none_off, none_on;  // no values with the DSMR 4/5 switch off, on
  };
  const std::vector<Case> cases = {
      {"/X\x01\x7f junk (\xff)\r\n!", true, true},
      {"/X\r\njunk\r\nmore junk)(\r\n!", true, true},
      {"/\r\n!", true, true},
      {"/", true, true},
      {cr_only, true, true},
      {"/X\r\n1-0:32.32.0(00000)\r\n0-0:96.13.0(303132)\r\n!", true, true},
      // A DSMR 4/5 gas line is a value only with the switch on.
      {"/X\r\n0-1:24.2.1(101209112500W)(12785.123*m3)\r\n!", true, false},
      {"/X\r\n0-0:96.14.0(0001)\r\n!", false, false},
      {"/X\r\n1-0:1.7.0(bad*kW)\r\n!", false, false},
      {dsmr50, false, false},
  };
  for (const Case& c : cases) {
    const DecodedTelegram d = DecodeTelegram(c.text);
    EXPECT_NE(d.fault, TelegramFault::kNoHeader) << c.text;
    EXPECT_EQ(d.fault == TelegramFault::kNoValues, c.none_off) << c.text;
    EXPECT_EQ(d.IsReading(), !c.none_off) << c.text;
    EXPECT_EQ(DecodeTelegram(c.text, kDsmr45).fault == TelegramFault::kNoValues, c.none_on)
        << c.text;
  }
  const DecodedTelegram none = DecodeTelegram("no header\r\n!");
  EXPECT_EQ(none.fault, TelegramFault::kNoHeader);
  EXPECT_FALSE(none.IsReading());
}

// Input that held under the fuzzer, pinned: huge, NUL-laden and bracket-laden
// telegrams decode in bounded texts, with the switch off and on.
TEST(HostileTelegrams, DecodeToBoundedTexts) {
  const std::string digits500(500, '7');
  struct Case {
    const char* what;
    std::string text;
    SlotTexts slots;
    bool bad_value;
  };
  std::string nul_line = "1-0:1.8.1(12";
  nul_line += '\0';
  nul_line += "3.5*kWh)";
  const std::vector<Case> cases = {
      {"a megabyte without \"!\"", "/X\r\n" + std::string(1 << 20, 'x'), {}, false},
      {"NUL bytes",
       Telegram(nul_line + "\r\n0-0:96.14.0(\0\0)"s),
       {{10, "12\0"s + "3,5"}, {28, "\0\0"s}},
       false},
      {"10,000 brackets",
       Telegram("1-0:32.7.0" + std::string(10000, '(') + "230*V)"),
       {{16, std::string(block::kTextCapacity - 1, '(')}},
       false},
      {"500-digit kWh",
       Telegram("1-0:1.8.1(" + digits500 + "*kWh)"),
       {{10, std::string(block::kTextCapacity - 1, '7')}},
       false},
      {"500-digit kW", Telegram("1-0:1.7.0(" + digits500 + "*kW)"), {}, true},
      {"500-digit Wh", Telegram("1-0:1.8.2(" + digits500 + "*Wh)"), {}, true},
  };
  for (const Case& c : cases) {
    for (const DecodeOptions options : {DecodeOptions{}, DecodeOptions{.dsmr45 = true}}) {
      const DecodedTelegram d = DecodeTelegram(c.text, options);
      EXPECT_NE(d.fault, TelegramFault::kNoHeader) << c.what;
      EXPECT_EQ(d.fault == TelegramFault::kBadValue, c.bad_value) << c.what;
      ExpectSlots(d, c.slots, c.what);
    }
  }
}

// Meters that send totals instead of tariffs, and codes with a billing-period
// suffix ("*255"); the tariff lines and plain codes of every other meter are
// read as before.
INSTANTIATE_TEST_SUITE_P(
    TotalsAndSuffixes, LineRules,
    ::testing::Values(
        // The total stands in for tariff 1, before or after it; a tariff line wins.
        LineCase{"1-0:1.8.0(005675.956*kWh)\r\n1-0:2.8.0(000000.002*kWh)",
                 {{10, "005675,956"}, {12, "000000,002"}}},
        LineCase{"1-0:1.8.0(000010.000*kWh)\r\n1-0:1.8.1(000004.426*kWh)", {{10, "000004,426"}}},
        LineCase{"1-0:1.8.1(000004.426*kWh)\r\n1-0:1.8.0(000010.000*kWh)", {{10, "000004,426"}}},
        LineCase{"1-0:2.8.0(000010.000*kWh)\r\n1-0:2.8.1(000002.444*kWh)", {{12, "000002,444"}}},
        // Only the tariff-1 line keeps the total out; tariff 2 is a value of its own.
        LineCase{"1-0:1.8.2(000002.399*kWh)\r\n1-0:1.8.0(000010.000*kWh)",
                 {{10, "000010,000"}, {11, "000002,399"}}},
        LineCase{"1-0:1.8.0(1.000*kWh)\r\n1-0:1.8.0(2.000*kWh)", {{10, "2,000"}}},
        // A total in Wh is divided like a tariff line.
        LineCase{"1-0:1.8.0(0004426*Wh)", {{10, "4,426"}}},
        LineCase{"1-0:2.8.0(0000012*Wh)", {{12, "0,012"}}},
        // A total that is not used is not looked at.
        LineCase{"1-0:1.8.0(x*Wh)\r\n1-0:1.8.1(000004.426*kWh)", {{10, "000004,426"}}},
        // "*" and digits after a code are a suffix; the unit after the value is read as usual.
        LineCase{"1-0:1.7.0*255(001688.21*W)", {{14, "1688,21"}}},
        LineCase{"1-0:21.7.0*255(000557.29*W)", {{22, "557,29"}}},
        LineCase{"1-0:1.7.0*255(01.193*kW)", {{14, "1193"}}},
        LineCase{"1-0:1.8.0*255(00032549.5061662*kWh)", {{10, "00032549,5061662"}}},
        LineCase{"1-0:32.7.0*1(230.1*V)", {{16, "230,1"}}},
        LineCase{"0-0:96.14.0*255(0002)", {{28, "0002"}}},
        LineCase{"1-0:1.8.1*255(000004.426*kWh)\r\n1-0:1.8.0*255(000010.000*kWh)",
                 {{10, "000004,426"}}},
        // A suffix that is not digits leaves the code unmatched.
        LineCase{"1-0:1.7.0*ab(01.193*kW)\r\n1-0:1.7.0*(01.193*kW)\r\n1-0:1.7.0*25a(01.193*kW)"
                 "\r\n1-0:1.7.0*255*1(01.193*kW)\r\n1-0:1.7.0 *255(01.193*kW)",
                 {}},
        LineCase{"1-0:1.8.0*x(000010.000*kWh)\r\n1-0:1.8.1*2 5(000004.426*kWh)", {}}));

// The total of a meter that sends no tariffs, when it is no number, is reported
// as any tariff line would be.
TEST(Totals, AnUnusableTotalInWhIsABadValue) {
  const DecodedTelegram d = DecodeTelegram(Telegram("1-0:1.8.0(x*Wh)\r\n0-0:96.14.0(0001)"));
  EXPECT_EQ(d.fault, TelegramFault::kBadValue);
  EXPECT_EQ(d.fault_line.view(), "1-0:1.8.0(x*Wh)");
  ExpectSlots(d, {{28, "0001"}}, "bad total");
}

// The real DSMR 5 telegram as a meter that sends totals would: its four
// tariff lines replaced by 1.8.0 and 2.8.0 (Swedish Kamstrup and Luxembourg
// smarty meters; no capture of theirs is in the fixtures).
std::string AsTotalsMeter(std::string telegram) {
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = telegram.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    telegram.replace(at, from.size(), to);
  };
  replace("1-0:1.8.1(000004.426*kWh)\r\n1-0:1.8.2(000002.399*kWh)\r\n",
          "1-0:1.8.0(000006.825*kWh)\r\n");
  replace("1-0:2.8.1(000002.444*kWh)\r\n1-0:2.8.2(000000.000*kWh)\r\n",
          "1-0:2.8.0(000002.444*kWh)\r\n");
  return telegram;
}

// The real DSMR 5 telegram with the billing-period suffix "*255" on every
// code, as German meters write them (no EasyMeter capture is in the fixtures).
std::string WithSuffixes(const std::string& telegram) {
  std::string out;
  for (std::size_t pos = 0; pos < telegram.size();) {
    std::size_t end = telegram.find('\n', pos);
    end = end == std::string::npos ? telegram.size() : end + 1;
    std::string line = telegram.substr(pos, end - pos);
    const std::size_t open = line.find('(');
    if (open != std::string::npos && open > 0 && line[0] != '(') line.insert(open, "*255");
    out += line;
    pos = end;
  }
  return out;
}

// The EasyMeter Q3D lines: a total and powers in W, every code with "*255".
const std::string kEasyMeterLines =
    "1-0:0.0.0*255(1ESY1160000000)\r\n1-0:1.8.0*255(00032549.5061662*kWh)\r\n"
    "1-0:21.7.0*255(000557.29*W)\r\n1-0:41.7.0*255(000450.24*W)\r\n"
    "1-0:61.7.0*255(000681.68*W)\r\n1-0:1.7.0*255(001688.21*W)\r\n"
    "1-0:96.5.5*255(80)\r\n0-0:96.1.255*255(1ESY1160000000)";

struct MeterCase {
  const char* what;
  std::string telegram;  // up to and with its CRC line
  CrcCheck crc;          // with the DSMR 4/5 switch on
  SlotTexts slots;       // with the switch off and on
  const char* gas;       // on "$Gas" with the switch on; nullptr: none
};

// Every meter gives its energy and powers, with the DSMR 4/5 switch off and
// on (where the telegram's CRC, made again for the changed lines, passes).
TEST(Meters, GiveTheirEnergyAndPowers) {
  const std::string dsmr50 = ReadP1Fixture("dsmr50.txt");
  const SlotTexts dsmr50_slots = {
      {10, "000004,426"}, {11, "000002,399"}, {12, "000002,444"}, {13, "000000,000"},
      {14, "244"},        {15, "0"},          {16, "0230,0"},     {17, "0230,0"},
      {18, "0229,0"},     {19, "0,48"},       {20, "0,44"},       {21, "0,86"},
      {22, "70"},         {23, "32"},         {24, "142"},        {25, "0"},
      {26, "0"},          {27, "0"},          {28, "0002"},       {29, "02-01-2017 19:20 W"}};
  SlotTexts totals_slots = dsmr50_slots;
  totals_slots.erase(11);
  totals_slots.erase(13);
  totals_slots[10] = "000006,825";
  const auto crc_made_again = [](const std::string& telegram) {
    return WithCrc(telegram) + "\r\n";
  };
  const std::vector<MeterCase> cases = {
      {"Dutch DSMR 5, unchanged", dsmr50, CrcCheck::kPassed, dsmr50_slots, "00000,107"},
      {"totals instead of tariffs (Kamstrup, smarty)", crc_made_again(AsTotalsMeter(dsmr50)),
       CrcCheck::kPassed, totals_slots, "00000,107"},
      {"every code with *255", crc_made_again(WithSuffixes(dsmr50)), CrcCheck::kPassed,
       dsmr50_slots, "00000,107"},
      // No version line and no CRC, as the EasyMeter sends it.
      {"EasyMeter Q3D",
       "/ESY5Q3DA1004 V3.04\r\n\r\n" + kEasyMeterLines + "\r\n!\r\n",
       CrcCheck::kAbsent,
       {{10, "00032549,5061662"}, {14, "1688,21"}, {22, "557,29"}, {23, "450,24"}, {24, "681,68"}},
       nullptr},
  };
  for (const MeterCase& c : cases) {
    for (const DecodeOptions options : {DecodeOptions{}, kDsmr45}) {
      const std::string text = options.dsmr45 ? c.telegram : UpToEndMark(c.telegram);
      const DecodedTelegram d = DecodeTelegram(text, options);
      const std::string what = std::string(c.what) + (options.dsmr45 ? ", on" : ", off");
      ASSERT_NE(d.fault, TelegramFault::kNoHeader) << what;
      EXPECT_EQ(d.crc, options.dsmr45 ? c.crc : CrcCheck::kAbsent) << what;
      EXPECT_NE(d.fault, TelegramFault::kBadValue) << what << ": " << d.fault_line.view();
      EXPECT_NE(d.fault, TelegramFault::kOddUnit) << what << ": " << d.fault_line.view();
      SlotTexts slots = c.slots;
      if (options.dsmr45 && c.gas != nullptr) slots[30] = c.gas;
      ExpectSlots(d, slots, what);
    }
  }
  // The tariff-2 values of a totals meter are logged as 0, as any missing line.
  const DecodedTelegram totals = DecodeTelegram(UpToEndMark(AsTotalsMeter(dsmr50)));
  const auto logged = LoggedValues(totals.reading);
  EXPECT_EQ(logged[0], "000006,825");
  EXPECT_EQ(logged[1], "0");
  EXPECT_EQ(logged[2], "000002,444");
  EXPECT_EQ(logged[3], "0");
}

// The Dutch DSMR 5 telegram against the values decoded independently of this
// project (tests/fixtures/p1/README.md): kWh, V and A as sent, kW times 1000.
TEST(Meters, DutchDsmr5MatchesTheIndependentReadings) {
  struct Reading {
    std::size_t slot;
    double value;  // in the fixture README's unit
    double scale;  // to the pin's unit
  };
  const Reading readings[] = {{10, 4.426, 1}, {11, 2.399, 1}, {12, 2.444, 1}, {14, 0.244, 1000},
                              {16, 230.0, 1}, {17, 230.0, 1}, {18, 229.0, 1}, {19, 0.48, 1},
                              {20, 0.44, 1},  {21, 0.86, 1}};
  const DecodedTelegram d = DecodeTelegram(UpToEndMark(ReadP1Fixture("dsmr50.txt")));
  for (const Reading& r : readings) {
    const std::size_t i = r.slot - kFirstValueSlot;
    ASSERT_TRUE(d.SlotFound(i)) << r.slot;
    double shown = 0.0;
    ASSERT_TRUE(block::ParseDecimal(SlotValue(d.reading, i).view(), ',', shown)) << r.slot;
    EXPECT_NEAR(shown, r.value * r.scale, 1e-9 * r.scale) << r.slot;
  }
}

// The real DSMR 5 telegram with its 1.8.2 value set to `value`.
std::string WithTariff2(std::string telegram, const std::string& value) {
  const std::string line = "1-0:1.8.2(";
  telegram.replace(telegram.find(line) + line.size(), 10, value);
  return telegram;
}

std::string Hex(unsigned value, int width, bool lower = false) {
  char text[16];
  std::snprintf(text, sizeof text, lower ? "%0*x" : "%0*X", width, value);
  return text;
}

// The CRC's significant hex digits.
int HexDigits(unsigned crc) {
  return crc < 0x10 ? 1 : crc < 0x100 ? 2 : crc < 0x1000 ? 3 : 4;
}

// A telegram (up to its "!") whose CRC has `digits` significant hex digits:
// the real DSMR 5 telegram, or it without its version line, in CR LF or LF
// form, with the first 1.8.2 value from 000002.399 up that gives one.
struct Made {
  std::string telegram;
  std::uint16_t crc = 0;
  std::string tariff2;  // the 1.8.2 value as "$182" shows it
};
Made TelegramWithCrcDigits(bool version_line, bool lf_only, int digits) {
  std::string base = ReadP1Fixture("dsmr50.txt");
  if (!version_line) base.erase(base.find("1-3:0.2.8(50)\r\n"), 15);
  if (lf_only) base = WithLfOnly(base);
  base = UpToEndMark(base);
  for (unsigned k = 2399; k < 2399 + 1000000; ++k) {
    char value[16];
    std::snprintf(value, sizeof value, "%06u.%03u", k / 1000, k % 1000);
    Made made{WithTariff2(base, value), 0, value};
    made.crc = TelegramCrc(std::string_view(made.telegram).substr(made.telegram.find('/')));
    if (HexDigits(made.crc) == digits) {
      made.tariff2[6] = ',';
      return made;
    }
  }
  throw std::runtime_error("no such CRC");
}

struct CrcCase {
  const char* what;
  int digits;                               // significant digits of the telegram's CRC
  std::string (*after_bang)(unsigned crc);  // what the meter sends after "!", "\n" for a line end
  CrcCheck dsmr5, dsmr3;                    // with, and without, the version line
};

// What follows "!", with the DSMR 4/5 switch on: a CRC of one to four hex
// digits in either case is compared as a number; anything else is no CRC;
// none is a fault where the telegram says it is DSMR 4 or later.
TEST(Crc, WhatFollowsTheEndMark) {
  using C = CrcCheck;
  const CrcCase cases[] = {
      {"4 digits", 4, [](unsigned c) { return Hex(c, 4) + "\n"; }, C::kPassed, C::kPassed},
      {"4 digits, lower case", 4, [](unsigned c) { return Hex(c, 4, true) + "\n"; }, C::kPassed,
       C::kPassed},
      {"4 digits, leading zero", 3, [](unsigned c) { return Hex(c, 4) + "\n"; }, C::kPassed,
       C::kPassed},
      {"3 digits", 3, [](unsigned c) { return Hex(c, 0) + "\n"; }, C::kPassed, C::kPassed},
      {"3 digits, lower case", 3, [](unsigned c) { return Hex(c, 0, true) + "\n"; }, C::kPassed,
       C::kPassed},
      {"1 digit", 1, [](unsigned c) { return Hex(c, 0) + "\n"; }, C::kPassed, C::kPassed},
      {"1 digit, at the end of the text", 1, [](unsigned c) { return Hex(c, 0); }, C::kPassed,
       C::kPassed},
      {"3 digits of another number", 3, [](unsigned c) { return Hex(c ^ 1u, 0) + "\n"; },
       C::kMismatch, C::kMismatch},
      {"5 digits of the same number", 4, [](unsigned c) { return "0" + Hex(c, 4) + "\n"; },
       C::kMismatch, C::kMismatch},
      {"none", 4, [](unsigned) { return std::string("\n"); }, C::kMismatch, C::kAbsent},
      {"none, text ends", 4, [](unsigned) { return std::string(); }, C::kMismatch, C::kAbsent},
      {"blanks", 4, [](unsigned) { return std::string(" \t\n"); }, C::kMismatch, C::kAbsent},
      {"not hex", 4, [](unsigned) { return std::string("ZZZZ\n"); }, C::kMismatch, C::kMismatch},
      {"hex and junk", 4, [](unsigned c) { return Hex(c, 4) + "Z\n"; }, C::kMismatch, C::kMismatch},
      {"next telegram glued on", 4,
       [](unsigned) { return std::string("/ISK5\\2M550T-1012\n\n1-3:0.2.8(50)\n"); }, C::kMismatch,
       C::kAbsent},
  };
  for (const bool lf_only : {false, true}) {
    for (const CrcCase& c : cases) {
      for (const bool version_line : {true, false}) {
        const Made made = TelegramWithCrcDigits(version_line, lf_only, c.digits);
        std::string after = c.after_bang(made.crc);
        if (!lf_only) {
          for (std::size_t at = after.find('\n'); at != std::string::npos;
               at = after.find('\n', at + 2)) {
            after.insert(at, "\r");
          }
        }
        const std::string what = std::string(c.what) + (version_line ? ", DSMR 5" : ", DSMR 3") +
                                 (lf_only ? ", LF" : ", CR LF") + ": !" + after;
        const CrcCheck expected = version_line ? c.dsmr5 : c.dsmr3;
        const DecodedTelegram d = DecodeTelegram(made.telegram + after, kDsmr45);
        ASSERT_NE(d.fault, TelegramFault::kNoHeader) << what;
        EXPECT_EQ(d.crc, expected) << what;
        if (expected == CrcCheck::kMismatch) {
          EXPECT_EQ(d.found, 0u) << what;
          EXPECT_EQ(d.fault, TelegramFault::kCrcMismatch) << what;
        } else {
          EXPECT_TRUE(d.SlotFound(1)) << what;
          EXPECT_EQ(SlotValue(d.reading, 1).view(), made.tariff2) << what;
          EXPECT_EQ(SlotValue(d.reading, 0).view(), "000004,426") << what;
        }
        // Off, nothing after "!" is looked at.
        const DecodedTelegram off = DecodeTelegram(made.telegram);
        EXPECT_EQ(off.crc, CrcCheck::kAbsent) << what;
        EXPECT_EQ(SlotValue(off.reading, 1).view(), made.tariff2) << what;
      }
    }
  }
}

// A telegram of DSMR 4 or later is recognised by its version line, wherever it is.
TEST(Crc, VersionLinesThatAskForOne) {
  struct Case {
    const char* version;  // the version line, as sent
    bool asks;
  };
  const Case cases[] = {
      {"1-3:0.2.8(40)", true},     {"1-3:0.2.8(42)", true},      {"1-3:0.2.8(50)", true},
      {"1-3:0.2.8*255(50)", true}, {"  1-3:0.2.8(50)", true},    {"1-3:0.2.8(39)", false},
      {"1-3:0.2.8(30)", false},    {"1-3:0.2.8(5.0)", false},    {"1-3:0.2.8()", false},
      {"1-3:0.2.80(50)", false},   {"0-0:96.1.4(50217)", false}, {"1-3:0.2.8*x(50)", false}};
  for (const Case& c : cases) {
    for (const bool last : {false, true}) {
      const std::string lines = last ? "1-0:1.8.1(000004.426*kWh)\r\n" + std::string(c.version)
                                     : c.version + "\r\n1-0:1.8.1(000004.426*kWh)"s;
      const DecodedTelegram d = DecodeTelegram(Telegram(lines) + "\r\n", kDsmr45);
      EXPECT_EQ(d.crc, c.asks ? CrcCheck::kMismatch : CrcCheck::kAbsent) << c.version;
      EXPECT_EQ(d.SlotFound(0), !c.asks) << c.version;
      // With its CRC it passes either way.
      EXPECT_EQ(DecodeTelegram(WithCrc(Telegram(lines)) + "\r\n", kDsmr45).crc, CrcCheck::kPassed)
          << c.version;
    }
  }
}

TEST(LoggedValues, ComeInColumnOrder) {
  const DecodedTelegram d = DecodeTelegram(UpToEndMark(ReadP1Fixture("dsmr22.txt")));
  const auto values = LoggedValues(d.reading);
  const std::vector<std::string> expected = {
      "00001,001", "00001,001", "00001,001", "00001,001", "1010",      "0",   "0",
      "0",         "0",         "0",         "0",         "0",         "0",   "0",
      "0",         "0",         "0",         "0",         "00001,001", "0001"};
  ASSERT_EQ(values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(values[i], expected[i]) << i;
}

}  // namespace
}  // namespace tamrix::meter

namespace tamrix::meter {
namespace {

// The W text is the text of the number times 1000, whichever way it is made.
TEST(ThousandfoldText, MatchesTheNumberTextOfTheProduct) {
  const std::vector<std::string> values = {"0",
                                           "00,000",
                                           "01,193",
                                           "1,19",
                                           "0001,01",
                                           "00,244",
                                           "-00,5",
                                           "+1,5",
                                           "999,9",
                                           "0,0000001",
                                           "0,0000012",
                                           "0,000123",
                                           "0,0001",
                                           "0,001",
                                           "12",
                                           "123456789012,345",
                                           "999999999999,999",
                                           "1234567890123,45",
                                           "1,23456789012345",
                                           "1,234567890123456",
                                           "99999999999999,9",
                                           "000000000000001,5",
                                           ",5",
                                           "5,",
                                           "0,1234567891234567",
                                           "-0,000",
                                           "-0"};
  for (const std::string& v : values) {
    FixedText fast("unchanged");
    double number = 0.0;
    const bool is_number = block::ParseDecimal(v, ',', number);
    EXPECT_EQ(ThousandfoldText(v, fast), is_number) << v;
    if (is_number) {
      EXPECT_EQ(fast.view(),
                block::NumberText(static_cast<block::Wide>(number) * 1000.0L, ',').view())
          << v;
    } else {
      EXPECT_EQ(fast.view(), "unchanged") << v;
    }
  }
}

}  // namespace
}  // namespace tamrix::meter
