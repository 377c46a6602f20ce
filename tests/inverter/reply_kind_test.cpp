// What a logger's reply is, as the setup check sees it: frames the simulator
// builds as loggers send them, and the ways a reply goes wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inverter/reply_kind.h"
#include "sim/inverter_frame.h"

namespace tamrix::inverter {
namespace {

using sim::Bytes;

TEST(ReplyKind, TellsDataTextAndOther) {
  const Bytes data = sim::BuildDataFrame(602574901, sim::InverterValues{});
  const Bytes text = sim::BuildTextFrame(602574901, "NO INVERTER DATA\r\n");
  Bytes bad_check = data;
  // Flips the low bit of the byte before the last, the one this case calls the check byte.
  bad_check[bad_check.size() - 2] ^= 1;
  Bytes data_then_text = data;
  // Bytes that follow a complete data frame do not change its kind.
  data_then_text.insert(data_then_text.end(), text.begin(), text.end());
  struct Case {
    const char* what;
    Bytes bytes;
    ReplyKind kind;
    std::string text;
  };
  // A cut-off data frame, even the start byte alone, is incomplete. A frame whose check fails, or
  // bytes with no start byte, are other.
  const std::vector<Case> cases = {
      {"nothing", {}, ReplyKind::kNothing, ""},
      {"a data frame", data, ReplyKind::kDataFrame, ""},
      {"a data frame, then a text frame", data_then_text, ReplyKind::kDataFrame, ""},
      {"a text frame", text, ReplyKind::kTextFrame, "NO INVERTER DATA"},
      {"half a data frame", Bytes(data.begin(), data.begin() + 40), ReplyKind::kIncomplete, ""},
      {"the start byte alone", Bytes{0x68}, ReplyKind::kIncomplete, ""},
      {"a wrong check byte", bad_check, ReplyKind::kOther, ""},
      {"no start byte", Bytes{'H', 'T', 'T', 'P', '/'}, ReplyKind::kOther, ""},
  };
  for (const Case& c : cases) {
    const ReplyLook look = LookAtReply(c.bytes);
    EXPECT_EQ(look.kind, c.kind) << c.what;
    // Only a text frame fills the text, and its trailing CR LF is not part of it.
    EXPECT_EQ(std::string(look.text), c.text) << c.what;
  }
}

}  // namespace
}  // namespace tamrix::inverter
