#include "core/ui/form.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/block/number_text.h"

namespace tamrix::ui {
namespace {

using enum Kind;
using enum Colour;

constexpr Control kInverterControls[] = {
    {.name = "OKBtn",
     .kind = kButton,
     .parent = "",
     .left = 218,
     .top = 224,
     .width = 43,
     .height = 23,
     .tab_order = 0,
     .caption = "Ok",
     .font = FontKind::kArial,
     .colour = kButtonFace,
     .role = Role::kOk},
    {.name = "GroupBox1",
     .kind = kGroupBox,
     .parent = "",
     .left = 24,
     .top = 14,
     .width = 313,
     .height = 243,
     .tab_order = 1,
     .caption = "",
     .colour = kInfoBk},
    {.name = "Label1",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 104,
     .top = 28,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "Inverter Number",
     .font = FontKind::kArial},
    {.name = "Label2",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 136,
     .top = 50,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "Ip Adres",
     .font = FontKind::kArial},
    {.name = "Label3",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 120,
     .top = 75,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "Port Number",
     .font = FontKind::kArial},
    {.name = "Label5",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 96,
     .top = 99,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "ConnectTimeOut",
     .font = FontKind::kArial},
    {.name = "Label6",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 104,
     .top = 123,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "FreezeTimeOut",
     .font = FontKind::kArial},
    {.name = "Label8",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 32,
     .top = 168,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "Calculated Security Code",
     .font = FontKind::kArial},
    {.name = "IdLabel",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 33,
     .top = 184,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "",
     .colour = kSilver,
     .role = Role::kIdLabel},
    {.name = "Label4",
     .kind = kLabel,
     .parent = "GroupBox1",
     .left = 16,
     .top = 104,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "",
     .font = FontKind::kArial},
    {.name = "Inverter",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 184,
     .top = 24,
     .width = 97,
     .height = 23,
     .tab_order = 1,
     .caption = "",
     .element = 34,
     .max_length = 10,
     .colour = kWindow},
    {.name = "Ipadres1",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 184,
     .top = 48,
     .width = 26,
     .height = 23,
     .tab_order = 2,
     .caption = "",
     .element = 28,
     .max_length = 3,
     .colour = kWindow},
    {.name = "Port",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 184,
     .top = 72,
     .width = 97,
     .height = 23,
     .tab_order = 3,
     .caption = "",
     .element = 32,
     .max_length = 6,
     .colour = kWindow},
    {.name = "Ipadres2",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 208,
     .top = 48,
     .width = 25,
     .height = 23,
     .tab_order = 4,
     .caption = "",
     .element = 29,
     .max_length = 3,
     .colour = kWindow},
    {.name = "Ipadres3",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 232,
     .top = 48,
     .width = 25,
     .height = 23,
     .tab_order = 5,
     .caption = "",
     .element = 30,
     .max_length = 3,
     .colour = kWindow},
    {.name = "Ipadres4",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 256,
     .top = 48,
     .width = 25,
     .height = 23,
     .tab_order = 6,
     .caption = "",
     .element = 31,
     .max_length = 3,
     .colour = kWindow},
    {.name = "SQLCheckBox",
     .kind = kCheckBox,
     .parent = "GroupBox1",
     .left = 40,
     .top = 212,
     .width = 129,
     .height = 17,
     .tab_order = 7,
     .caption = "Naar SQL DataBase",
     .element = 53,
     .font = FontKind::kArial},
    {.name = "ConnTimeOut",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 184,
     .top = 96,
     .width = 97,
     .height = 23,
     .tab_order = 8,
     .caption = "",
     .element = 54,
     .max_length = 6,
     .colour = kWindow},
    {.name = "FreezeTimeOut",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 184,
     .top = 120,
     .width = 97,
     .height = 23,
     .tab_order = 9,
     .caption = "",
     .element = 55,
     .max_length = 6,
     .colour = kWindow},
    {.name = "CancelBtn",
     .kind = kButton,
     .parent = "GroupBox1",
     .left = 242,
     .top = 208,
     .width = 47,
     .height = 25,
     .tab_order = 0,
     .caption = "Cancel",
     .font = FontKind::kArial,
     .colour = kButtonFace,
     .role = Role::kCancel},
};

constexpr std::string_view kInverterCommit[] = {"Ipadres1",    "Ipadres2",     "Ipadres3",
                                                "Ipadres4",    "Port",         "Inverter",
                                                "ConnTimeOut", "FreezeTimeOut"};

constexpr Control kMeterControls[] = {
    {.name = "OKBtn",
     .kind = kButton,
     .parent = "",
     .left = 194,
     .top = 182,
     .width = 43,
     .height = 19,
     .tab_order = 0,
     .caption = "OK",
     .colour = kButtonFace,
     .role = Role::kOk},
    {.name = "GroupBox1",
     .kind = kGroupBox,
     .parent = "",
     .left = 0,
     .top = 8,
     .width = 457,
     .height = 217,
     .tab_order = 1,
     .caption = "",
     .colour = kInfoBk},
    {.name = "CancelBtn",
     .kind = kButton,
     .parent = "GroupBox1",
     .left = 242,
     .top = 174,
     .width = 37,
     .height = 19,
     .tab_order = 0,
     .caption = "Cancel",
     .colour = kButtonFace,
     .role = Role::kCancel},
    {.name = "IPadres1",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 112,
     .top = 48,
     .width = 25,
     .height = 23,
     .tab_order = 1,
     .caption = "",
     .element = 42,
     .max_length = 3,
     .colour = kWindow},
    {.name = "Port",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 344,
     .top = 48,
     .width = 49,
     .height = 23,
     .tab_order = 2,
     .caption = "",
     .element = 50,
     .max_length = 6,
     .colour = kWindow},
    {.name = "ReadTimeOut",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 160,
     .top = 80,
     .width = 49,
     .height = 23,
     .tab_order = 3,
     .caption = "",
     .element = 39,
     .max_length = 6,
     .colour = kWindow},
    {.name = "ConnTimeOut",
     .kind = kEdit,
     .parent = "GroupBox1",
     .left = 160,
     .top = 104,
     .width = 49,
     .height = 23,
     .tab_order = 4,
     .caption = "",
     .element = 40,
     .max_length = 6,
     .colour = kWindow},
    {.name = "SQLCheckBox",
     .kind = kCheckBox,
     .parent = "GroupBox1",
     .left = 296,
     .top = 80,
     .width = 97,
     .height = 17,
     .tab_order = 5,
     .caption = "Output to SQL",
     .element = 51},
    // Its caption is longer than "Output to SQL": it starts further left so
    // that it ends inside the frame of the port settings.
    {.name = "DSMRCheckBox",
     .kind = kCheckBox,
     .parent = "GroupBox1",
     .left = 276,
     .top = 104,
     .width = 140,
     .height = 17,
     .tab_order = 6,
     .caption = "DSMR 4/5: gas and CRC",
     .element = 52},
    {.name = "P1GroepBox",
     .kind = kGroupBox,
     .parent = "GroupBox1",
     .left = 8,
     .top = 16,
     .width = 409,
     .height = 137,
     .tab_order = 7,
     .caption = "P1 Port Settings"},
    {.name = "ExitBox",
     .kind = kGroupBox,
     .parent = "GroupBox1",
     .left = 8,
     .top = 160,
     .width = 409,
     .height = 41,
     .tab_order = 8,
     .caption = ""},
    {.name = "IPadres2",
     .kind = kEdit,
     .parent = "P1GroepBox",
     .left = 128,
     .top = 32,
     .width = 25,
     .height = 23,
     .tab_order = 0,
     .caption = "",
     .element = 44,
     .max_length = 3,
     .colour = kWindow},
    {.name = "IPadres3",
     .kind = kEdit,
     .parent = "P1GroepBox",
     .left = 152,
     .top = 32,
     .width = 25,
     .height = 23,
     .tab_order = 1,
     .caption = "",
     .element = 46,
     .max_length = 3,
     .colour = kWindow},
    {.name = "IPadres4",
     .kind = kEdit,
     .parent = "P1GroepBox",
     .left = 176,
     .top = 32,
     .width = 25,
     .height = 23,
     .tab_order = 2,
     .caption = "",
     .element = 48,
     .max_length = 3,
     .colour = kWindow},
    {.name = "Label1",
     .kind = kLabel,
     .parent = "P1GroepBox",
     .left = 16,
     .top = 36,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "IP Adres P1 Port"},
    {.name = "Label2",
     .kind = kLabel,
     .parent = "P1GroepBox",
     .left = 256,
     .top = 36,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "Port Number P1"},
    {.name = "Label3",
     .kind = kLabel,
     .parent = "P1GroepBox",
     .left = 59,
     .top = 66,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "ReadTimeOut [mS]"},
    {.name = "Label4",
     .kind = kLabel,
     .parent = "P1GroepBox",
     .left = 64,
     .top = 90,
     .width = 0,
     .height = 0,
     .tab_order = kNoTabStop,
     .caption = "ConTimeOut [mS]"},
};

constexpr std::string_view kMeterCommit[] = {"IPadres1", "IPadres2",    "IPadres3",   "IPadres4",
                                             "Port",     "ConnTimeOut", "ReadTimeOut"};

constexpr FormLayout kInverterForm{
    .caption_prefix = "Inverter Setup [DLL ",
    .left = 649,
    .top = 188,
    .client_width = 382,
    .client_height = 268,
    .border_width = 4,
    .colour = kActiveCaption,
    .font_height = -11,
    .controls = kInverterControls,
    .commit_order = kInverterCommit,
    .request_frame = true,
    .initial_focus = "OKBtn",
};

constexpr FormLayout kMeterForm{
    .caption_prefix = "Module Setup [DLL ",
    .left = 434,
    .top = 270,
    .client_width = 460,
    .client_height = 244,
    .border_width = 4,
    .colour = kActiveCaption,
    .font_height = -11,
    .controls = kMeterControls,
    .commit_order = kMeterCommit,
    .request_frame = false,
    .initial_focus = "OKBtn",
};

std::string Number(const block::ValueArray& user, int element, char separator) {
  return std::string(
      block::NumberText(user.Get(static_cast<std::size_t>(element)), separator).view());
}

bool Focusable(Kind k) noexcept {
  return k == kEdit || k == kCheckBox || k == kButton;
}

void AppendTabSequence(const FormLayout& form, std::string_view parent,
                       std::vector<std::string_view>& out) {
  for (std::size_t i : Children(form, parent)) {
    const Control& c = form.controls[i];
    if (c.tab_order == kNoTabStop) continue;
    if (Focusable(c.kind)) out.push_back(c.name);
    if (c.kind == kGroupBox) AppendTabSequence(form, c.name, out);
  }
}

}  // namespace

const FormLayout& InverterForm() noexcept {
  return kInverterForm;
}
const FormLayout& MeterForm() noexcept {
  return kMeterForm;
}

const Control* Find(const FormLayout& form, std::string_view name) noexcept {
  for (const Control& c : form.controls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::size_t> Children(const FormLayout& form, std::string_view parent) {
  std::vector<std::size_t> tab, rest;
  for (std::size_t i = 0; i < form.controls.size(); ++i) {
    if (form.controls[i].parent != parent) continue;
    (form.controls[i].tab_order == kNoTabStop ? rest : tab).push_back(i);
  }
  std::stable_sort(tab.begin(), tab.end(), [&](std::size_t a, std::size_t b) {
    return form.controls[a].tab_order < form.controls[b].tab_order;
  });
  tab.insert(tab.end(), rest.begin(), rest.end());
  return tab;
}

std::vector<std::string_view> TabSequence(const FormLayout& form) {
  std::vector<std::string_view> out;
  AppendTabSequence(form, "", out);
  return out;
}

std::optional<std::int32_t> ParseWhole(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

FormState::FormState(const FormLayout& form, const block::ValueArray& user, char separator)
    : form_(&form), texts_(form.controls.size()), checked_(form.controls.size(), false) {
  caption_ = std::string(form.caption_prefix) + Number(user, kInstanceElement, separator) + "]";
  if (form.request_frame) {
    // The bytes as stored now; typing a new inverter number does not change them.
    for (int e = kRequestFirstElement; e < kRequestFirstElement + kRequestBytes; ++e) {
      if (e != kRequestFirstElement) id_label_ += '|';
      id_label_ += Number(user, e, separator);
    }
  }
  for (std::size_t i = 0; i < form.controls.size(); ++i) {
    const Control& c = form.controls[i];
    if (c.kind == kEdit) texts_[i] = Number(user, c.element, separator);
    if (c.kind == kCheckBox) checked_[i] = user.Get(static_cast<std::size_t>(c.element)) == 1.0L;
  }
}

std::size_t FormState::Index(std::string_view name, Kind kind) const {
  for (std::size_t i = 0; i < form_->controls.size(); ++i) {
    if (form_->controls[i].name == name && form_->controls[i].kind == kind) return i;
  }
  throw std::out_of_range(kind == kEdit ? "no edit box of that name" : "no check box of that name");
}

const std::string& FormState::Text(std::string_view name) const {
  return texts_[Index(name, kEdit)];
}

void FormState::SetText(std::string_view name, std::string text) {
  texts_[Index(name, kEdit)] = std::move(text);
}

bool FormState::checked(std::string_view name) const {
  return checked_[Index(name, kCheckBox)];
}

void FormState::set_checked(std::string_view name, bool on) {
  checked_[Index(name, kCheckBox)] = on;
}

std::optional<Refusal> FormState::Check() const {
  for (std::string_view name : form_->commit_order) {
    if (!ParseWhole(Text(name))) {
      return Refusal{name, std::string(name) + ": enter a whole number from 0 to 2147483647"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> FormState::Commit(block::ValueArray& user, ComposeFn compose) const {
  if (auto refusal = Check()) return refusal;
  for (std::string_view name : form_->commit_order) {
    user.Set(static_cast<std::size_t>(Find(*form_, name)->element), *ParseWhole(Text(name)));
  }
  for (std::size_t i = 0; i < form_->controls.size(); ++i) {
    const Control& c = form_->controls[i];
    if (c.kind == kCheckBox)
      user.Set(static_cast<std::size_t>(c.element), checked_[i] ? 1.0L : 0.0L);
  }
  if (form_->request_frame) {
    std::string_view serial_box;
    for (const Control& c : form_->controls) {
      if (c.element == kInverterElement) serial_box = c.name;
    }
    const auto serial = static_cast<std::uint32_t>(*ParseWhole(Text(serial_box)));
    const RequestFrameBytes frame = compose(serial);
    for (int i = 0; i < kRequestBytes; ++i) {
      user.Set(static_cast<std::size_t>(kRequestFirstElement + i),
               frame[static_cast<std::size_t>(i)]);
    }
  }
  return std::nullopt;
}

}  // namespace tamrix::ui
