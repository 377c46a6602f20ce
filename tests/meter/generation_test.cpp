// Which DSMR generation a telegram shows, from real captures and the lines
// that tell it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter/generation.h"
#include "tests/meter/p1_fixture.h"

namespace tamrix::meter {
namespace {

// Strips the CR from each CR LF pair, searching from the start again after every erase, so
// "\r\r\n" shrinks to "\r\n" and then to "\n".
std::string LfOnly(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(Generation, FromTheVersionLineOrAnMbusReading) {
  struct Case {
    const char* what;
    std::string telegram;
    // Expected version from the version line: its number over ten (42 gives 4, 60 gives 6); cases
    // with 30, 5x or no line expect 0.
    int declared;
    // True where a 24.2.x line of some channel stands as a line's own code, with or without a
    // suffix.
    bool mbus;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"DSMR 5.0", testing::ReadP1Fixture("dsmr50.txt"), 5, true, "DSMR 5"},
      {"DSMR 5.0, LF alone", LfOnly(testing::ReadP1Fixture("dsmr50.txt")), 5, true, "DSMR 5"},
      {"DSMR 4.2", testing::ReadP1Fixture("dsmr42.txt"), 4, true, "DSMR 4"},
      {"e-MUCS 5.02.17", testing::ReadP1Fixture("belgium-emucs171.txt"), 5, true, "DSMR 5"},
      {"DSMR 3.0", testing::ReadP1Fixture("dsmr30.txt"), 0, false, "DSMR 2.2/3"},
      // Its "(0-1:24.2.1)" is inside brackets, not a line's code.
      {"DSMR 2.2", testing::ReadP1Fixture("dsmr22.txt"), 0, false, "DSMR 2.2/3"},
      {"a version line alone", "/X\r\n1-3:0.2.8(42)\r\n!", 4, false, "DSMR 4"},
      {"a later version", "/X\n1-3:0.2.8(60)\n!", 6, false, "DSMR 4/5"},
      {"an older version", "/X\n1-3:0.2.8(30)\n!", 0, false, "DSMR 2.2/3"},
      {"an M-Bus reading alone", "/X\n0-2:24.2.1(200426223001S)(00246.138*m3)\n!", 0, true,
       "DSMR 4/5"},
      {"an M-Bus reading with a suffix", "/X\n  0-1:24.2.3*255(1)(2*m3)\n!", 0, true, "DSMR 4/5"},
      {"a version that is no number", "/X\n1-3:0.2.8(5x)\n!", 0, false, "DSMR 2.2/3"},
      {"no telegram", "garbage without lines", 0, false, "DSMR 2.2/3"},
      {"empty", "", 0, false, "DSMR 2.2/3"},
  };
  for (const Case& c : cases) {
    const TelegramGeneration g = GenerationOf(c.telegram);
    EXPECT_EQ(g.declared, c.declared) << c.what;
    EXPECT_EQ(g.mbus_reading, c.mbus) << c.what;
    // The switch is wanted for a declared 4 or later or for any M-Bus reading, so "an M-Bus
    // reading alone" needs it despite declaring 0.
    EXPECT_EQ(g.NeedsDsmr45(), c.declared >= 4 || c.mbus) << c.what;
    EXPECT_EQ(std::string(g.Name()), c.name) << c.what;
  }
  // The hint is checked once, for the DSMR 5.0 capture of the first case.
  EXPECT_EQ(std::string(Dsmr45HintWhat(GenerationOf(cases[0].telegram)).view()),
            "the meter sends DSMR 5 telegrams");
}

}  // namespace
}  // namespace tamrix::meter
