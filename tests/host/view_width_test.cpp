// The live view's measure of a text on a terminal: characters, not bytes.
#include <gtest/gtest.h>

#include <string>

#include "host/run/view.h"

namespace tamrix::host {
namespace {

TEST(ViewWidth, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"W", 1},
      {"23.4 \xC2\xB0"
       "C",
       7},                                  // °C: two columns, three bytes
      {"1.234 m\xC2\xB3", 8},               // m³
      {"Tab/\xE2\x86\x91\xE2\x86\x93", 6},  // arrows: three bytes each
      {"caf\xE9", 4},                       // Latin-1 é, no UTF-8: one column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    EXPECT_EQ(DisplayWidth(PadWidth(c.text, 10)), 10u);
  }
}

TEST(ViewWidth, CutsAtWholeCharactersWithAMark) {
  EXPECT_EQ(FitWidth("abcdef", 6), "abcdef");
  EXPECT_EQ(FitWidth("abcdefg", 6), "abcde~");
  EXPECT_EQ(FitWidth("12 \xC2\xB0"
                     "C and more",
                     5),
            "12 \xC2\xB0~");
  EXPECT_EQ(FitWidth("abc", 0), "");
  EXPECT_EQ(PadWidth("\xC2\xB0"
                     "C",
                     4),
            "\xC2\xB0"
            "C  ");
  EXPECT_EQ(PadWidth("abcdef", 3), "ab~");
}

}  // namespace
}  // namespace tamrix::host
