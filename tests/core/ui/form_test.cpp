// The setup forms as data: what they show at opening, what OK stores, the key filter.
#include "core/ui/form.h"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

#include "inverter/link.h"

namespace tamrix::ui {
namespace {

constexpr std::size_t kElements = 101;

struct UserValues {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kElements * block::kExtendedSize);
  block::ValueArray view() { return block::ValueArray(bytes.data()); }
  block::Wide Get(int e) { return view().Get(static_cast<std::size_t>(e)); }
  void Set(int e, block::Wide v) { view().Set(static_cast<std::size_t>(e), v); }
};

RequestFrameBytes Compose(std::uint32_t serial) {
  return inverter::ComposeRequestFrame(serial);
}

std::optional<Refusal> Ok(const FormState& state, UserValues& user) {
  block::ValueArray v = user.view();
  return state.Commit(v, &Compose);
}

std::vector<std::string_view> EditBoxes(const FormLayout& form) {
  std::vector<std::string_view> names;
  for (const Control& c : form.controls) {
    if (c.kind == Kind::kEdit) names.push_back(c.name);
  }
  return names;
}

std::vector<std::string_view> CheckBoxes(const FormLayout& form) {
  std::vector<std::string_view> names;
  for (const Control& c : form.controls) {
    if (c.kind == Kind::kCheckBox) names.push_back(c.name);
  }
  return names;
}

struct FormCase {
  const char* label;
  const FormLayout& form;
  std::string caption_of_new_block;
};
const FormCase kForms[] = {
    {"inverter", InverterForm(), "Inverter Setup [DLL 0]"},
    {"meter", MeterForm(), "Module Setup [DLL 0]"},
};

TEST(SetupForm, NewBlockShowsZerosAndAClearCheckBox) {
  for (const FormCase& f : kForms) {
    SCOPED_TRACE(f.label);
    UserValues user;
    const FormState state(f.form, user.view(), '.');
    EXPECT_EQ(state.caption(), f.caption_of_new_block);
    for (std::string_view name : EditBoxes(f.form)) EXPECT_EQ(state.Text(name), "0") << name;
    for (std::string_view name : CheckBoxes(f.form)) EXPECT_FALSE(state.checked(name)) << name;
  }
  UserValues user;
  EXPECT_EQ(FormState(InverterForm(), user.view(), '.').id_label(),
            "0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0");
  EXPECT_EQ(FormState(MeterForm(), user.view(), '.').id_label(), "");
}

TEST(SetupForm, OkOnNewInverterStoresFrameOfInverterZero) {
  UserValues user;
  ASSERT_FALSE(Ok(FormState(InverterForm(), user.view(), '.'), user));
  EXPECT_EQ(FormState(InverterForm(), user.view(), '.').id_label(),
            "104|2|64|48|0|0|0|0|0|0|0|0|1|0|115|22");
}

TEST(SetupForm, RequestFrameFromTheInverterNumberTyped) {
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
    FormState state(InverterForm(), user.view(), '.');
    state.SetText("Inverter", c.typed);
    ASSERT_FALSE(Ok(state, user));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(user.Get(35 + i), c.bytes[static_cast<std::size_t>(i)]);
  }
}

TEST(SetupForm, IdLabelShowsTheBytesStoredAtOpening) {
  UserValues user;
  for (int i = 0; i < 16; ++i) user.Set(35 + i, 200 + i);
  FormState state(InverterForm(), user.view(), '.');
  state.SetText("Inverter", "258");
  EXPECT_EQ(state.id_label(), "200|201|202|203|204|205|206|207|208|209|210|211|212|213|214|215");
}

TEST(SetupForm, OkStoresEveryBoxInItsElement) {
  struct Case {
    const char* label;
    const FormLayout& form;
    std::vector<std::pair<std::string_view, int>> boxes;   // box, element
    std::vector<std::pair<std::string_view, int>> checks;  // check box, element
  };
  const std::vector<Case> cases = {
      {"inverter",
       InverterForm(),
       {{"Ipadres1", 28},
        {"Ipadres2", 29},
        {"Ipadres3", 30},
        {"Ipadres4", 31},
        {"Port", 32},
        {"Inverter", 34},
        {"ConnTimeOut", 54},
        {"FreezeTimeOut", 55}},
       {{"SQLCheckBox", 53}}},
      {"meter",
       MeterForm(),
       {{"IPadres1", 42},
        {"IPadres2", 44},
        {"IPadres3", 46},
        {"IPadres4", 48},
        {"Port", 50},
        {"ReadTimeOut", 39},
        {"ConnTimeOut", 40}},
       {{"SQLCheckBox", 51}, {"DSMRCheckBox", 52}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditBoxes(c.form).size(), c.boxes.size()) << c.label;
    EXPECT_EQ(CheckBoxes(c.form).size(), c.checks.size()) << c.label;
    // Each check box alone: it stores into its own element, the others 0.
    for (const auto& [checked_box, checked_element] : c.checks) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::string(checked_box));
      UserValues user;
      for (const auto& [box, element] : c.checks) user.Set(element, 0.5L);
      FormState state(c.form, user.view(), '.');
      int typed = 11;
      for (const auto& [box, element] : c.boxes) state.SetText(box, std::to_string(typed++));
      state.set_checked(checked_box, true);
      ASSERT_FALSE(Ok(state, user));
      typed = 11;
      for (const auto& [box, element] : c.boxes) EXPECT_EQ(user.Get(element), typed++) << box;
      for (const auto& [box, element] : c.checks) {
        EXPECT_EQ(user.Get(element), box == checked_box ? 1.0L : 0.0L) << box;
      }
      // Shown so at the next opening.
      const FormState again(c.form, user.view(), '.');
      typed = 11;
      for (const auto& [box, element] : c.boxes) {
        EXPECT_EQ(again.Text(box), std::to_string(typed++));
      }
      for (const auto& [box, element] : c.checks) EXPECT_EQ(again.checked(box), box == checked_box);
    }
  }
}

TEST(SetupForm, OctetsAndPortsAreStoredAsTypedWithoutRangeCheck) {
  UserValues user;
  FormState state(InverterForm(), user.view(), '.');
  state.SetText("Ipadres1", "999");
  state.SetText("Port", "999999");
  ASSERT_FALSE(Ok(state, user));
  EXPECT_EQ(user.Get(28), 999);
  EXPECT_EQ(user.Get(32), 999999);
}

TEST(SetupForm, EditsWithoutOkChangeNothing) {
  for (const FormCase& f : kForms) {
    SCOPED_TRACE(f.label);
    UserValues user;
    for (int e = 0; e < 101; ++e) user.Set(e, e + 0.25L);
    const std::vector<std::uint8_t> before = user.bytes;
    FormState state(f.form, user.view(), '.');
    for (std::string_view name : EditBoxes(f.form)) state.SetText(name, "7");
    for (std::string_view name : CheckBoxes(f.form)) state.set_checked(name, true);
    EXPECT_EQ(user.bytes, before);
  }
}

TEST(SetupForm, KeyFilterPassesDigitsOnly) {
  struct Case {
    char key;
    bool passes;
  };
  const Case cases[] = {
      {'0', true},   {'5', true},     {'9', true},     {'a', false},    {'Z', false},
      {'.', false},  {',', false},    {'-', false},    {' ', false},    {'\b', false},
      {'\r', false}, {'\x1b', false}, {'\x03', false}, {'\x16', false}, {'\x18', false},
      {'/', false},  {':', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InverterKeyPress(c.key), c.passes) << static_cast<int>(c.key);
  }
  EXPECT_EQ(kInvalidKeyMessage, "Invalid key, Only nummeric input");
}

TEST(SetupForm, MaximumLengths) {
  struct Case {
    const FormLayout& form;
    std::string_view box;
    int max_length;
  };
  const Case cases[] = {
      {InverterForm(), "Inverter", 10},   {InverterForm(), "Ipadres1", 3},
      {InverterForm(), "Ipadres2", 3},    {InverterForm(), "Ipadres3", 3},
      {InverterForm(), "Ipadres4", 3},    {InverterForm(), "Port", 6},
      {InverterForm(), "ConnTimeOut", 6}, {InverterForm(), "FreezeTimeOut", 6},
      {MeterForm(), "IPadres1", 3},       {MeterForm(), "IPadres2", 3},
      {MeterForm(), "IPadres3", 3},       {MeterForm(), "IPadres4", 3},
      {MeterForm(), "Port", 6},           {MeterForm(), "ReadTimeOut", 6},
      {MeterForm(), "ConnTimeOut", 6},
  };
  for (const Case& c : cases) {
    const Control* control = Find(c.form, c.box);
    ASSERT_NE(control, nullptr) << c.box;
    EXPECT_EQ(control->max_length, c.max_length) << c.box;
  }
}

TEST(SetupForm, CheckBoxRule) {
  struct Case {
    const FormLayout& form;
    std::string_view box;
    int element;
    block::Wide stored;
    bool shown_checked;
    block::Wide after_ok;
  };
  const block::Wide nan = std::numeric_limits<block::Wide>::quiet_NaN();
  const Case cases[] = {
      {InverterForm(), "SQLCheckBox", 53, 1.0L, true, 1.0L},
      {InverterForm(), "SQLCheckBox", 53, 2.0L, false, 0.0L},
      {InverterForm(), "SQLCheckBox", 53, 0.5L, false, 0.0L},
      {InverterForm(), "SQLCheckBox", 53, 0.0L, false, 0.0L},
      {MeterForm(), "SQLCheckBox", 51, 1.0L, true, 1.0L},
      {MeterForm(), "SQLCheckBox", 51, 2.0L, false, 0.0L},
      {MeterForm(), "SQLCheckBox", 51, -1.0L, false, 0.0L},
      {MeterForm(), "DSMRCheckBox", 52, 1.0L, true, 1.0L},
      {MeterForm(), "DSMRCheckBox", 52, 0.0L, false, 0.0L},
      {MeterForm(), "DSMRCheckBox", 52, 1.5L, false, 0.0L},
      {MeterForm(), "DSMRCheckBox", 52, nan, false, 0.0L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.element) + " holding " + std::to_string(double(c.stored)));
    UserValues user;
    user.Set(c.element, c.stored);
    const FormState state(c.form, user.view(), '.');
    EXPECT_EQ(state.checked(c.box), c.shown_checked);
    ASSERT_FALSE(Ok(state, user));
    EXPECT_EQ(user.Get(c.element), c.after_ok);
  }
}

TEST(SetupForm, CaptionFromElement100) {
  struct Case {
    const FormLayout& form;
    block::Wide instance;
    char separator;
    std::string caption;
  };
  const Case cases[] = {
      {InverterForm(), 3, '.', "Inverter Setup [DLL 3]"},
      {InverterForm(), 0, '.', "Inverter Setup [DLL 0]"},
      {InverterForm(), 12.5L, ',', "Inverter Setup [DLL 12,5]"},
      {MeterForm(), 3, '.', "Module Setup [DLL 3]"},
      {MeterForm(), 1234567, '.', "Module Setup [DLL 1234567]"},
  };
  for (const Case& c : cases) {
    UserValues user;
    user.Set(100, c.instance);
    EXPECT_EQ(FormState(c.form, user.view(), c.separator).caption(), c.caption);
  }
}

TEST(SetupForm, OkRefusedForABoxThatIsNoWholeNumberAndNothingStored) {
  struct Case {
    const FormLayout& form;
    std::string_view box;
    std::string text;
  };
  const Case cases[] = {
      {InverterForm(), "Ipadres1", ""},          {InverterForm(), "Inverter", "2147483648"},
      {InverterForm(), "FreezeTimeOut", "12.5"}, {InverterForm(), "Port", "-1"},
      {InverterForm(), "ConnTimeOut", " 5"},     {MeterForm(), "IPadres4", ""},
      {MeterForm(), "ReadTimeOut", "1e3"},       {MeterForm(), "IPadres1", "9999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " = '" + c.text + "'");
    UserValues user;
    for (int e = 0; e < 101; ++e) user.Set(e, 1);
    const std::vector<std::uint8_t> before = user.bytes;
    FormState state(c.form, user.view(), '.');
    for (std::string_view name : EditBoxes(c.form)) state.SetText(name, "42");
    state.SetText(c.box, c.text);
    const std::optional<Refusal> refusal = Ok(state, user);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->control, c.box);
    EXPECT_NE(refusal->message.find(c.box), std::string::npos) << refusal->message;
    EXPECT_EQ(user.bytes, before);
  }
}

TEST(SetupForm, FractionalValueShownWithSeparatorAndRefusedOnOk) {
  UserValues user;
  user.Set(39, 1500.5L);
  FormState state(MeterForm(), user.view(), ',');
  EXPECT_EQ(state.Text("ReadTimeOut"), "1500,5");
  ASSERT_TRUE(Ok(state, user));
  state.SetText("ReadTimeOut", "1500");
  ASSERT_FALSE(Ok(state, user));
  EXPECT_EQ(user.Get(39), 1500);
}

TEST(SetupForm, TabSequence) {
  EXPECT_EQ(TabSequence(InverterForm()),
            (std::vector<std::string_view>{"OKBtn", "CancelBtn", "Inverter", "Ipadres1", "Port",
                                           "Ipadres2", "Ipadres3", "Ipadres4", "SQLCheckBox",
                                           "ConnTimeOut", "FreezeTimeOut"}));
  EXPECT_EQ(TabSequence(MeterForm()),
            (std::vector<std::string_view>{"OKBtn", "CancelBtn", "IPadres1", "Port", "ReadTimeOut",
                                           "ConnTimeOut", "SQLCheckBox", "DSMRCheckBox", "IPadres2",
                                           "IPadres3", "IPadres4"}));
  EXPECT_EQ(MeterForm().initial_focus, "OKBtn");
}

// The DSMR 4/5 switch sits right below "Output to SQL", in the same parent,
// and is the next tab stop after it.
TEST(SetupForm, DsmrCheckBoxBelowTheSqlCheckBox) {
  const Control* sql = Find(MeterForm(), "SQLCheckBox");
  const Control* dsmr = Find(MeterForm(), "DSMRCheckBox");
  ASSERT_NE(sql, nullptr);
  ASSERT_NE(dsmr, nullptr);
  EXPECT_EQ(dsmr->kind, Kind::kCheckBox);
  EXPECT_EQ(dsmr->caption, "DSMR 4/5: gas and CRC");
  EXPECT_EQ(dsmr->element, 52);
  EXPECT_EQ(dsmr->parent, sql->parent);
  EXPECT_LE(dsmr->left, sql->left);  // its longer caption starts a little further left
  EXPECT_GE(dsmr->top, sql->top + sql->height);
  // and ends inside the frame of the port settings, as "Output to SQL" does
  const Control* frame = Find(MeterForm(), "P1GroepBox");
  ASSERT_NE(frame, nullptr);
  EXPECT_LE(dsmr->left + dsmr->width, frame->left + frame->width);
  EXPECT_EQ(dsmr->tab_order, sql->tab_order + 1);
  // Inside its parent, clear of every other control of that parent.
  const Control* parent = Find(MeterForm(), dsmr->parent);
  ASSERT_NE(parent, nullptr);
  EXPECT_LE(dsmr->left + dsmr->width, parent->width);
  EXPECT_LE(dsmr->top + dsmr->height, parent->height);
  for (const Control& c : MeterForm().controls) {
    if (&c == dsmr || c.parent != dsmr->parent || c.kind == Kind::kGroupBox || c.width == 0) {
      continue;
    }
    const bool apart = c.left >= dsmr->left + dsmr->width || dsmr->left >= c.left + c.width ||
                       c.top >= dsmr->top + dsmr->height || dsmr->top >= c.top + c.height;
    EXPECT_TRUE(apart) << c.name;
  }
}

TEST(SetupForm, ParseWhole) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},   {"007", 7}, {"2147483647", 2147483647}, {"2147483648", {}}, {"", {}},
      {"+1", {}}, {"1 ", {}}, {"99999999999999", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseWhole(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tamrix::ui
