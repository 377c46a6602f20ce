// The form engine on a form of its own: filling at opening, the key filter,
// the commit on OK with its order and hook, the tab sequence, and the table
// checks that every block's form is run through.
#include "core/ui/form.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/block/number_text.h"
#include "tests/core/ui/form_testing.h"

namespace tamrix::ui {
namespace {

using testing::FormFaults;
using testing::NamesOf;
using testing::Ok;
using testing::UserValues;

// These are the probe's element numbers. kNamed gives them as the block's named elements, so any
// other element, such as 99, is reported as a fault.
enum ProbeElement : int { kA = 10, kB = 11, kC = 12, kFlag = 13, kDerived = 14 };
constexpr int kNamed[] = {kA, kB, kC, kFlag, kDerived};

// The counter is never reset, so each test compares its value before and after Ok rather than an
// absolute count.
int g_hook_runs = 0;

// Derives an element from what OK has just stored, as a block's hook does.
void Derive(block::ValueArray& user) {
  ++g_hook_runs;
  user.Set(kDerived, user.Get(kA) * 2 + user.Get(kFlag));
}

// The id label is "A=" followed by A, written with the form's decimal separator; for example,
// 1500.5 with ',' gives "A=1500,5".
std::string ShowA(const block::ValueArray& user, char separator) {
  return "A=" + std::string(block::NumberText(user.Get(kA), separator).view());
}

// Positions are relative to each control's parent. BoxC spans 5 to 45 across Inner's width of 90,
// and OKBtn ends at 170 within the 180-high client area. Table order, tab order and commit order
// all differ on purpose, so each test can tell which one the engine follows.
constexpr Control kProbeControls[] = {
    {.name = "OKBtn",
     .kind = Kind::kButton,
     .parent = "",
     .left = 10,
     .top = 150,
     .width = 40,
     .height = 20,
     .tab_order = 0,
     .caption = "OK",
     .role = Role::kOk},
    {.name = "Frame",
     .kind = Kind::kGroupBox,
     .parent = "",
     .left = 5,
     .top = 5,
     .width = 200,
     .height = 140,
     .tab_order = 1,
     .caption = ""},
    {.name = "Cancel",
     .kind = Kind::kButton,
     .parent = "Frame",
     .left = 150,
     .top = 110,
     .width = 40,
     .height = 20,
     .tab_order = 0,
     .caption = "Cancel",
     .role = Role::kCancel},
    {.name = "BoxB",
     .kind = Kind::kEdit,
     .parent = "Frame",
     .left = 10,
     .top = 10,
     .width = 50,
     .height = 20,
     .tab_order = 1,
     .caption = "",
     .element = kB,
     .max_length = 6},
    {.name = "BoxA",
     .kind = Kind::kEdit,
     .parent = "Frame",
     .left = 10,
     .top = 40,
     .width = 50,
     .height = 20,
     .tab_order = 2,
     .caption = "",
     .element = kA,
     .max_length = 10},
    {.name = "Flag",
     .kind = Kind::kCheckBox,
     .parent = "Frame",
     .left = 10,
     .top = 70,
     .width = 80,
     .height = 17,
     .tab_order = 3,
     .caption = "Flag",
     .element = kFlag},
    {.name = "Id",
     .kind = Kind::kLabel,
     .parent = "Frame",
     .left = 10,
     .top = 95,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "",
     .role = Role::kIdLabel},
    {.name = "Inner",
     .kind = Kind::kGroupBox,
     .parent = "Frame",
     .left = 100,
     .top = 10,
     .width = 90,
     .height = 60,
     .tab_order = 4,
     .caption = "Inner"},
    {.name = "BoxC",
     .kind = Kind::kEdit,
     .parent = "Inner",
     .left = 5,
     .top = 5,
     .width = 40,
     .height = 20,
     .tab_order = 0,
     .caption = "",
     .element = kC,
     .max_length = 3},
};
// Not the table's order: OK stores, and refuses, in this one.
constexpr std::string_view kProbeCommit[] = {"BoxA", "BoxC", "BoxB"};

// The caption is the prefix plus the instance number and "]"; instance 3 gives "Probe [3]".
constexpr FormLayout kProbe{
    .caption_prefix = "Probe [",
    .left = 0,
    .top = 0,
    .client_width = 220,
    .client_height = 180,
    .border_width = 4,
    .colour = Colour::kActiveCaption,
    .font_height = -11,
    .controls = kProbeControls,
    .commit_order = kProbeCommit,
    .initial_focus = "OKBtn",
    .on_commit = &Derive,
    .id_label = &ShowA,
};

// The same controls without a hook or an id label.
constexpr FormLayout kPlainProbe{
    .caption_prefix = "Plain [",
    .left = 0,
    .top = 0,
    .client_width = 220,
    .client_height = 180,
    .border_width = 4,
    .colour = Colour::kActiveCaption,
    .font_height = -11,
    .controls = kProbeControls,
    .commit_order = kProbeCommit,
    .initial_focus = "OKBtn",
};

TEST(FormEngine, OpeningFillsCaptionBoxesCheckBoxAndIdLabel) {
  struct Case {
    block::Wide instance, a, flag;
    char separator;
    std::string caption, a_text, id_label;
    bool checked;
  };
  const block::Wide nan = std::numeric_limits<block::Wide>::quiet_NaN();
  // The instance and A are formatted with the separator, so 12.5 becomes "12,5". Only a Flag value
  // of exactly 1 shows as checked: 0, 2, 0.5, -1 and NaN all leave it clear. BoxB was never set,
  // so it shows "0".
  const Case cases[] = {
      {0, 0, 0, '.', "Probe [0]", "0", "A=0", false},
      {3, 42, 1, '.', "Probe [3]", "42", "A=42", true},
      {12.5L, 1500.5L, 2, ',', "Probe [12,5]", "1500,5", "A=1500,5", false},
      {1234567, 7, 0.5L, '.', "Probe [1234567]", "7", "A=7", false},
      {1, 7, -1, '.', "Probe [1]", "7", "A=7", false},
      {1, 7, nan, '.', "Probe [1]", "7", "A=7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption + " " + c.a_text);
    UserValues user;
    user.Set(kInstanceElement, c.instance);
    user.Set(kA, c.a);
    user.Set(kFlag, c.flag);
    const FormState state(kProbe, user.view(), c.separator);
    EXPECT_EQ(state.caption(), c.caption);
    EXPECT_EQ(state.Text("BoxA"), c.a_text);
    EXPECT_EQ(state.Text("BoxB"), "0");
    EXPECT_EQ(state.checked("Flag"), c.checked);
    EXPECT_EQ(state.id_label(), c.id_label);
    // Without an id_label function, the label is empty.
    EXPECT_EQ(FormState(kPlainProbe, user.view(), c.separator).id_label(), "");
  }
}

// The id label is computed once, at opening. Editing BoxA and even storing 9 on OK leaves it at
// "A=5", and only a new FormState shows "A=9".
TEST(FormEngine, IdLabelStaysAsAtOpening) {
  UserValues user;
  user.Set(kA, 5);
  FormState state(kProbe, user.view(), '.');
  state.SetText("BoxA", "9");
  EXPECT_EQ(state.id_label(), "A=5");
  // Ok returns a refusal only on failure, so an empty result means the values were stored.
  ASSERT_FALSE(Ok(state, user));
  EXPECT_EQ(state.id_label(), "A=5");
  EXPECT_EQ(FormState(kProbe, user.view(), '.').id_label(), "A=9");
}

TEST(FormEngine, OkStoresBoxesThenCheckBoxThenRunsTheHook) {
  struct Case {
    bool checked;
    block::Wide flag_stored, derived;
  };
  // Flag starts at 0.5, so both outcomes differ from the old value: checked stores 1 and unchecked
  // stores 0.
  const Case cases[] = {{true, 1.0L, 2 * 21 + 1}, {false, 0.0L, 2 * 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checked);
    UserValues user;
    user.Set(kFlag, 0.5L);
    FormState state(kProbe, user.view(), '.');
    state.SetText("BoxA", "21");
    // 2147483647 is the largest 32-bit whole number and is accepted, even though BoxB's max_length
    // is 6. That length does not limit what SetText or OK take. The text "007" stores 7.
    state.SetText("BoxB", "2147483647");
    state.SetText("BoxC", "007");
    state.set_checked("Flag", c.checked);
    const int runs = g_hook_runs;
    ASSERT_FALSE(Ok(state, user));
    EXPECT_EQ(g_hook_runs, runs + 1);
    EXPECT_EQ(user.Get(kA), 21);
    EXPECT_EQ(user.Get(kB), 2147483647);
    EXPECT_EQ(user.Get(kC), 7);
    EXPECT_EQ(user.Get(kFlag), c.flag_stored);
    // The hook saw the box and the check box already stored.
    EXPECT_EQ(user.Get(kDerived), c.derived);
  }
  UserValues user;
  // The plain form has no hook, so kDerived keeps its default of 0.
  ASSERT_FALSE(Ok(FormState(kPlainProbe, user.view(), '.'), user));
  EXPECT_EQ(user.Get(kDerived), 0);
}

TEST(FormEngine, OkRefusedForNoWholeNumberStoresNothingAndRunsNoHook) {
  struct Case {
    std::string_view box;
    std::string text;
  };
  // The refused texts are: empty, one past the 32-bit maximum, a fraction, a sign, a leading
  // space, an exponent, a plus sign and ten digits.
  const Case cases[] = {
      {"BoxA", ""},   {"BoxB", "2147483648"}, {"BoxC", "12.5"}, {"BoxA", "-1"},
      {"BoxB", " 5"}, {"BoxC", "1e3"},        {"BoxA", "+1"},   {"BoxB", "9999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " = '" + c.text + "'");
    UserValues user;
    // Elements 0 through 100 are set to 1, so the byte snapshot shows any store at all.
    for (int e = 0; e < 101; ++e) user.Set(e, 1);
    const std::vector<std::uint8_t> before = user.bytes;
    FormState state(kProbe, user.view(), '.');
    // Every box first gets a valid 42, so only the spoiled box can cause the refusal. Because
    // nothing changes, OK must check every box before storing any, even BoxA, which comes first in
    // the commit order.
    for (std::string_view name : NamesOf(kProbe, Kind::kEdit)) state.SetText(name, "42");
    state.SetText(c.box, c.text);
    state.set_checked("Flag", false);
    const int runs = g_hook_runs;
    const std::optional<Refusal> refusal = Ok(state, user);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->control, c.box);
    EXPECT_NE(refusal->message.find(c.box), std::string::npos) << refusal->message;
    EXPECT_EQ(user.bytes, before);
    EXPECT_EQ(g_hook_runs, runs);
  }
}

// Check validates without storing, and it reports the first bad box in the commit order (A, C, B),
// not in table order.
TEST(FormEngine, RefusalNamesTheFirstBoxInCommitOrder) {
  UserValues user;
  FormState state(kProbe, user.view(), '.');
  state.SetText("BoxB", "x");  // first in the table
  state.SetText("BoxC", "y");  // before it in the commit order
  const auto refusal = state.Check();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->control, "BoxC");
  state.SetText("BoxC", "1");
  EXPECT_EQ(state.Check()->control, "BoxB");
  state.SetText("BoxB", "1");
  EXPECT_FALSE(state.Check());
}

// SetText and set_checked change only the form's state; the user values are untouched until OK.
TEST(FormEngine, EditsWithoutOkChangeNothing) {
  UserValues user;
  for (int e = 0; e < 101; ++e) user.Set(e, e + 0.25L);
  const std::vector<std::uint8_t> before = user.bytes;
  FormState state(kProbe, user.view(), '.');
  for (std::string_view name : NamesOf(kProbe, Kind::kEdit)) state.SetText(name, "7");
  state.set_checked("Flag", true);
  EXPECT_EQ(user.bytes, before);
  // Reading or setting a control as the wrong kind throws std::out_of_range.
  EXPECT_THROW(state.SetText("Flag", "1"), std::out_of_range);
  EXPECT_THROW((void)state.checked("BoxA"), std::out_of_range);
}

TEST(FormEngine, TabSequenceFollowsTabOrderIntoGroupBoxes) {
  // OKBtn comes first (order 0), then Frame (order 1) is entered: Cancel, BoxB, BoxA and Flag,
  // then Inner's BoxC. Group boxes are entered, not stopped on, and Id has no tab stop.
  EXPECT_EQ(TabSequence(kProbe),
            (std::vector<std::string_view>{"OKBtn", "Cancel", "BoxB", "BoxA", "Flag", "BoxC"}));
  // Creation order within a parent: tab stops by tab order, then the rest.
  std::vector<std::string_view> frame;
  // Children gives indices into the controls table, in creation order.
  for (std::size_t i : Children(kProbe, "Frame")) frame.push_back(kProbe.controls[i].name);
  EXPECT_EQ(frame,
            (std::vector<std::string_view>{"Cancel", "BoxB", "BoxA", "Flag", "Inner", "Id"}));
}

TEST(FormEngine, KeyFilterPassesDigitsOnly) {
  struct Case {
    char key;
    bool passes;
  };
  // Only '0' to '9' pass. '/' and ':' sit just before and after the digits in ASCII, and
  // backspace, Enter, Escape and Ctrl+C, V and X are refused too.
  const Case cases[] = {
      {'0', true},   {'5', true},     {'9', true},     {'a', false},    {'Z', false},
      {'.', false},  {',', false},    {'-', false},    {' ', false},    {'\b', false},
      {'\r', false}, {'\x1b', false}, {'\x03', false}, {'\x16', false}, {'\x18', false},
      {'/', false},  {':', false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyPasses(c.key), c.passes) << static_cast<int>(c.key);
  // The message is compared character for character.
  EXPECT_EQ(kInvalidKeyMessage, "Invalid key, Only nummeric input");
}

TEST(FormEngine, ParseWhole) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
  };
  // ParseWhole takes plain digits within the 32-bit signed range. Leading zeros are allowed, while
  // a sign, a space, an empty text and overflow give no value.
  const Case cases[] = {
      {"0", 0},   {"007", 7}, {"2147483647", 2147483647}, {"2147483648", {}}, {"", {}},
      {"+1", {}}, {"1 ", {}}, {"99999999999999", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseWhole(c.text), c.value) << c.text;
}

// The table checks find each fault they look for; a sound form has none.
TEST(FormTableChecks, FindEachFault) {
  // The sound probe form must give no faults at all.
  EXPECT_EQ(FormFaults(kProbe, kNamed), std::vector<std::string>{});

  struct Case {
    const char* label;
    std::string_view control;
    void (*spoil)(Control&);
    std::string fault;
  };
  // Each case spoils one control in a copy of the table and names the exact fault text expected.
  const Case cases[] = {
      {"past the parent's right edge", "BoxC", [](Control& c) { c.left = 60; },
       "BoxC: outside its parent"},
      {"past the form's bottom", "OKBtn", [](Control& c) { c.top = 170; },
       "OKBtn: outside its parent"},
      {"left of the parent", "Flag", [](Control& c) { c.left = -1; }, "Flag: outside its parent"},
      {"label beyond its parent", "Id", [](Control& c) { c.top = 140; }, "Id: outside its parent"},
      {"parent missing", "BoxC", [](Control& c) { c.parent = "Nowhere"; },
       "BoxC: parent is no group box of the form"},
      {"parent no group box", "BoxC", [](Control& c) { c.parent = "BoxA"; },
       "BoxC: parent is no group box of the form"},
      {"on top of a sibling", "BoxA", [](Control& c) { c.top = 20; }, "BoxA: overlaps BoxB"},
      {"more than a shared border", "Flag", [](Control& c) { c.top = 57; }, "Flag: overlaps BoxA"},
      {"element not named", "BoxB", [](Control& c) { c.element = 99; },
       "BoxB: element 99 is none the block names"},
      {"check box without element", "Flag", [](Control& c) { c.element = kNoElement; },
       "Flag: element -1 is none the block names"},
      {"button with an element", "Cancel", [](Control& c) { c.element = kA; },
       "Cancel: shows an element but stores none"},
      {"tab order twice", "Flag", [](Control& c) { c.tab_order = 1; },
       "Flag: tab order 1 also of BoxB"},
      {"group box's tab order twice", "Inner", [](Control& c) { c.tab_order = 0; },
       "Inner: tab order 0 also of Cancel"},
      {"name twice", "BoxC", [](Control& c) { c.name = "BoxA"; }, "BoxA: name used twice"},
      {"edit box without length", "BoxB", [](Control& c) { c.max_length = 0; },
       "BoxB: edit box takes no characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // kProbeControls is constexpr, so a mutable copy is made for each spoiled case.
    std::vector<Control> controls(std::begin(kProbeControls), std::end(kProbeControls));
    for (Control& control : controls) {
      if (control.name == c.control) c.spoil(control);
    }
    FormLayout form = kProbe;
    form.controls = controls;
    const std::vector<std::string> faults = FormFaults(form, kNamed);
    // The expected fault only has to be among those found, since one spoil can cause others; a
    // repeated name, for example, may also overlap.
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end())
        << ::testing::PrintToString(faults);
  }

  // Boxes side by side may share their border, and no more.
  {
    std::vector<Control> controls(std::begin(kProbeControls), std::end(kProbeControls));
    for (Control& control : controls) {
      // BoxB spans 10 to 30, so BoxA at 30 − kSharedBorder overlaps it by exactly the shared
      // border, which is allowed.
      if (control.name == "BoxA") control.top = 10 + 20 - testing::kSharedBorder;
    }
    FormLayout form = kProbe;
    form.controls = controls;
    EXPECT_EQ(FormFaults(form, kNamed), std::vector<std::string>{});
  }

  // The commit order and the initial focus.
  {
    // The commit order must name each edit box exactly once and nothing else, and each case gets
    // exactly one fault.
    constexpr std::string_view kMissing[] = {"BoxA", "BoxB"};
    constexpr std::string_view kTwice[] = {"BoxA", "BoxB", "BoxC", "BoxA"};
    constexpr std::string_view kNoBox[] = {"BoxA", "BoxB", "BoxC", "Flag"};
    FormLayout form = kProbe;
    form.commit_order = kMissing;
    EXPECT_EQ(FormFaults(form, kNamed),
              std::vector<std::string>{"BoxC: not once in the commit order"});
    form.commit_order = kTwice;
    EXPECT_EQ(FormFaults(form, kNamed),
              std::vector<std::string>{"BoxA: not once in the commit order"});
    form.commit_order = kNoBox;
    EXPECT_EQ(FormFaults(form, kNamed),
              std::vector<std::string>{"Flag: in the commit order but no edit box"});
    form = kProbe;
    // A group box cannot take focus, so it cannot be the initial focus.
    form.initial_focus = "Inner";
    EXPECT_EQ(FormFaults(form, kNamed),
              std::vector<std::string>{"Inner: initial focus on no focusable control"});
  }
}

}  // namespace
}  // namespace tamrix::ui
