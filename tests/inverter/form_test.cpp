// The inverter's setup form: its table, where OK stores each box, and the
// request frame that OK derives from the inverter number.
#include "inverter/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inverter/block.h"
#include "tests/core/ui/form_testing.h"

namespace tamrix::inverter {
namespace {

using ui::FormState;
using ui::testing::Ok;
using ui::testing::UserValues;

// Every element the block's enum names.
constexpr int kNamed[] = {kElemIp1,
                          kElemIp2,
                          kElemIp3,
                          kElemIp4,
                          kElemPort,
                          kElemInverter,
                          kElemFrameFirst,
                          kElemFrameLast,
                          kElemLastClock,
                          kElemLogSwitch,
                          kElemConnectTimeout,
                          kElemFreezeTimeout,
                          kElemPollStatus,
                          kElemSettingsPhase};

// The request frame's first byte.
constexpr int kFrame = kElemFrameFirst;

// FormFaults returns the problems it finds in the form's table, checked against the elements the
// block names. An empty list means it found none.
TEST(InverterForm, TableIsSound) {
  EXPECT_EQ(ui::testing::FormFaults(Form(), kNamed), std::vector<std::string>{});
}

// Text boxes and the checkbox are given as two separate lists. Each name must be stored by OK into
// exactly the element paired with it.
TEST(InverterForm, OkStoresEveryBoxInItsElement) {
  ui::testing::ExpectOkStores(Form(),
                              {{"Ipadres1", kElemIp1},
                               {"Ipadres2", kElemIp2},
                               {"Ipadres3", kElemIp3},
                               {"Ipadres4", kElemIp4},
                               {"Port", kElemPort},
                               {"Inverter", kElemInverter},
                               {"ConnTimeOut", kElemConnectTimeout},
                               {"FreezeTimeOut", kElemFreezeTimeout}},
                              {{"SQLCheckBox", kElemLogSwitch}});
}

// The instance element supplies the number in the caption. id_label joins the sixteen stored frame
// bytes with "|". Before OK they are all zero. After OK they hold the frame derived from inverter
// number 0, because OK derives the frame even when the number is left at zero.
TEST(InverterForm, NewBlockShowsZerosAndTheFrameOfInverterZeroAfterOk) {
  UserValues user;
  user.Set(ui::kInstanceElement, 3);
  const FormState state(Form(), user.view(), '.');
  EXPECT_EQ(state.caption(), "Inverter Setup [DLL 3]");
  EXPECT_EQ(state.id_label(), "0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0");
  ASSERT_FALSE(Ok(state, user));
  EXPECT_EQ(FormState(Form(), user.view(), '.').id_label(),
            "104|2|64|48|0|0|0|0|0|0|0|0|1|0|115|22");
}

// The cases cover zero, a number needing more than one byte, and the largest signed 32-bit value.
// Each case starts from fresh user values, so no frame byte can carry over from the case before.
TEST(InverterForm, RequestFrameFromTheInverterNumberTyped) {
  struct Case {
    std::string typed;
    std::vector<int> bytes;
  };
  const std::vector<Case> cases = {
      {"258", {104, 2, 64, 48, 2, 1, 0, 0, 2, 1, 0, 0, 1, 0, 121, 22}},
      {"0", {104, 2, 64, 48, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 115, 22}},
      {"2147483647", {104, 2, 64, 48, 255, 255, 255, 127, 255, 255, 255, 127, 1, 0, 107, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    UserValues user;
    FormState state(Form(), user.view(), '.');
    state.SetText("Inverter", c.typed);
    // Ok returns false on success here, so ASSERT_FALSE stops a case whose typed number was
    // refused before its bytes are compared.
    ASSERT_FALSE(Ok(state, user));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(user.Get(kFrame + i), c.bytes[static_cast<std::size_t>(i)]) << i;
    }
  }
}

// A refused OK, caused here by an empty Port, must leave every stored frame byte as it was. The
// label still shows the stored bytes after a new number is typed, so typing alone does not
// recompute the frame.
TEST(InverterForm, RefusedOkLeavesTheFrame) {
  UserValues user;
  for (int i = 0; i < 16; ++i) user.Set(kFrame + i, 200 + i);
  FormState state(Form(), user.view(), '.');
  state.SetText("Inverter", "258");
  EXPECT_EQ(state.id_label(), "200|201|202|203|204|205|206|207|208|209|210|211|212|213|214|215");
  state.SetText("Port", "");
  ASSERT_TRUE(Ok(state, user));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(user.Get(kFrame + i), 200 + i) << i;
}

// The form accepts an octet of 999 and a port of 999999 and stores them unchanged. Any limit on
// them has to come from the block when it connects.
TEST(InverterForm, OctetsAndPortsAreStoredAsTypedWithoutRangeCheck) {
  UserValues user;
  FormState state(Form(), user.view(), '.');
  state.SetText("Ipadres1", "999");
  state.SetText("Port", "999999");
  ASSERT_FALSE(Ok(state, user));
  EXPECT_EQ(user.Get(kElemIp1), 999);
  EXPECT_EQ(user.Get(kElemPort), 999999);
}

// The expected focus order, with OK first and also holding the initial focus.
TEST(InverterForm, TabSequence) {
  EXPECT_EQ(ui::TabSequence(Form()),
            (std::vector<std::string_view>{"OKBtn", "CancelBtn", "Inverter", "Ipadres1", "Port",
                                           "Ipadres2", "Ipadres3", "Ipadres4", "SQLCheckBox",
                                           "ConnTimeOut", "FreezeTimeOut"}));
  EXPECT_EQ(Form().initial_focus, "OKBtn");
}

}  // namespace
}  // namespace tamrix::inverter
