// The setup-form engine: a block describes its form as data (controls, layout,
// the elements they show and store) and this fills it from UserValues, filters
// keys and commits it on OK. No toolkit here; the Win32 dialog and the terminal
// form only draw it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/values.h"

namespace tamrix::ui {

enum class Kind { kGroupBox, kLabel, kEdit, kCheckBox, kButton };
/// kForm: the form's own font (Arial Narrow bold); kArial: Arial regular.
enum class FontKind { kForm, kArial };
/// kParent: the parent's colour; kWindow / kButtonFace: the system's for that kind.
enum class Colour { kParent, kActiveCaption, kInfoBk, kSilver, kWindow, kButtonFace };
enum class Role { kNone, kOk, kCancel, kIdLabel };

inline constexpr int kNoElement = -1;
inline constexpr int kNoTabStop = -1;

/// One control. Positions are in pixels relative to the parent's client area;
/// a width of 0 means sized to its text (labels).
struct Control {
  std::string_view name;
  Kind kind;
  std::string_view parent;  // empty: the form
  int left, top, width, height;
  int tab_order;  // within the parent; kNoTabStop for labels
  std::string_view caption;
  int element = kNoElement;  // the user element shown and stored
  int max_length = 0;        // edit boxes: characters the box takes
  FontKind font = FontKind::kForm;
  Colour colour = Colour::kParent;
  Role role = Role::kNone;
};

/// Run by OK after every box and check box is stored, so that a block can
/// derive further elements from what was just stored.
using CommitHook = void (*)(block::ValueArray& user);
/// The text of the Role::kIdLabel control, from the elements as they are at opening.
using LabelText = std::string (*)(const block::ValueArray& user, char separator);

/// A check box is checked when its element equals 1 and stores 1 or 0.
struct FormLayout {
  std::string_view caption_prefix;  // followed by element 100 and "]"
  int left, top;                    // screen position of the window
  int client_width, client_height;
  int border_width;  // inner border around the client area
  Colour colour;
  int font_height;  // pixels, negative: character height
  std::span<const Control> controls;
  /// Edit boxes in the order OK stores them; then the check boxes, in table order.
  std::span<const std::string_view> commit_order;
  std::string_view initial_focus;
  CommitHook on_commit = nullptr;  // nullptr: OK stores the controls only
  LabelText id_label = nullptr;    // nullptr: the form shows no such label
};

/// The element that holds the host's number of the block.
inline constexpr int kInstanceElement = 100;

inline constexpr std::string_view kInvalidKeyMessage = "Invalid key, Only nummeric input";

/// The key filter of every edit box: true for the digits 0 to 9, which pass;
/// every other character (Backspace, Enter and Esc included) is refused and
/// the caller shows kInvalidKeyMessage.
constexpr bool KeyPasses(char c) noexcept {
  return c >= '0' && c <= '9';
}

/// The control named `name`, or nullptr.
const Control* Find(const FormLayout& form, std::string_view name) noexcept;
/// Indexes of the children of `parent` ("" for the form), tab stops first in
/// tab order, then the others in table order: the order a view creates them in.
std::vector<std::size_t> Children(const FormLayout& form, std::string_view parent);
/// The focusable controls in the order Tab visits them from the form's first.
std::vector<std::string_view> TabSequence(const FormLayout& form);

/// Why OK cannot store: the box and the message the dialog shows.
struct Refusal {
  std::string_view control;
  std::string message;
};

/// What a dialog shows and edits, filled from UserValues at opening.
class FormState {
 public:
  /// Fills caption, label and boxes from `user`; numbers with `separator`.
  FormState(const FormLayout& form, const block::ValueArray& user, char separator);

  const FormLayout& form() const noexcept { return *form_; }
  const std::string& caption() const noexcept { return caption_; }
  /// The form's id label text as at opening (empty when it has none).
  const std::string& id_label() const noexcept { return id_label_; }

  /// The text of edit box `name` (throws std::out_of_range for another name).
  const std::string& Text(std::string_view name) const;
  void SetText(std::string_view name, std::string text);
  /// Check box `name` (throws std::out_of_range for another name).
  bool checked(std::string_view name) const;
  void set_checked(std::string_view name, bool on);

  /// The first box, in commit order, whose text is empty or no whole number
  /// from 0 to 2147483647; nothing when OK can store.
  std::optional<Refusal> Check() const;
  /// OK: stores every box in commit order, then the check boxes, then runs the
  /// form's commit hook. Stores nothing and returns the refusal when Check() fails.
  std::optional<Refusal> Commit(block::ValueArray& user) const;

 private:
  std::size_t Index(std::string_view name, Kind kind) const;

  const FormLayout* form_;
  std::string caption_, id_label_;
  std::vector<std::string> texts_;  // per control; used for edit boxes
  std::vector<bool> checked_;       // per control; used for check boxes
};

/// Parses a whole number from 0 to 2147483647 written with digits only.
std::optional<std::int32_t> ParseWhole(std::string_view text) noexcept;

}  // namespace tamrix::ui
