// The meter's setup form: its table, where OK stores each box, and the place
// of the DSMR 4/5 switch.
#include "meter/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter/block.h"
#include "tests/core/ui/form_testing.h"

namespace tamrix::meter {
namespace {

using ui::FormState;
using ui::testing::UserValues;

// Every element the block's enum names.
constexpr int kNamed[] = {
    kElemReadTimeout, kElemConnectTimeout, kElemIp1,    kElemIp2,       kElemIp3,     kElemIp4,
    kElemPort,        kElemLogSwitch,      kElemDsmr45, kElemLastClock, kElemInstance};

TEST(MeterForm, TableIsSound) {
  EXPECT_EQ(ui::testing::FormFaults(Form(), kNamed), std::vector<std::string>{});
}

TEST(MeterForm, OkStoresEveryBoxInItsElement) {
  ui::testing::ExpectOkStores(Form(),
                              {{"IPadres1", kElemIp1},
                               {"IPadres2", kElemIp2},
                               {"IPadres3", kElemIp3},
                               {"IPadres4", kElemIp4},
                               {"Port", kElemPort},
                               {"ReadTimeOut", kElemReadTimeout},
                               {"ConnTimeOut", kElemConnectTimeout}},
                              {{"SQLCheckBox", kElemLogSwitch}, {"DSMRCheckBox", kElemDsmr45}});
}

TEST(MeterForm, CaptionAndNoIdLabel) {
  UserValues user;
  user.Set(kElemInstance, 1234567);
  const FormState state(Form(), user.view(), '.');
  EXPECT_EQ(state.caption(), "Module Setup [DLL 1234567]");
  EXPECT_EQ(state.id_label(), "");
}

TEST(MeterForm, TabSequence) {
  EXPECT_EQ(ui::TabSequence(Form()),
            (std::vector<std::string_view>{"OKBtn", "CancelBtn", "IPadres1", "Port", "ReadTimeOut",
                                           "ConnTimeOut", "SQLCheckBox", "DSMRCheckBox", "IPadres2",
                                           "IPadres3", "IPadres4"}));
  EXPECT_EQ(Form().initial_focus, "OKBtn");
}

// The DSMR 4/5 switch sits right below "Output to SQL", in the same parent,
// and is the next tab stop after it.
TEST(MeterForm, DsmrCheckBoxBelowTheSqlCheckBox) {
  const ui::Control* sql = ui::Find(Form(), "SQLCheckBox");
  const ui::Control* dsmr = ui::Find(Form(), "DSMRCheckBox");
  ASSERT_NE(sql, nullptr);
  ASSERT_NE(dsmr, nullptr);
  EXPECT_EQ(dsmr->kind, ui::Kind::kCheckBox);
  EXPECT_EQ(dsmr->caption, "DSMR 4/5: gas and CRC");
  EXPECT_EQ(dsmr->element, kElemDsmr45);
  EXPECT_EQ(dsmr->parent, sql->parent);
  EXPECT_LE(dsmr->left, sql->left);  // its longer caption starts a little further left
  EXPECT_GE(dsmr->top, sql->top + sql->height);
  // and ends inside the frame of the port settings, as "Output to SQL" does
  const ui::Control* frame = ui::Find(Form(), "P1GroepBox");
  ASSERT_NE(frame, nullptr);
  EXPECT_LE(dsmr->left + dsmr->width, frame->left + frame->width);
  EXPECT_EQ(dsmr->tab_order, sql->tab_order + 1);
}

}  // namespace
}  // namespace tamrix::meter
