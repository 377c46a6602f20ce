/*
 * Implements the setup-form engine. FormState copies each edit box's number text and each check
 * box's state out of a ValueArray when it is constructed, and the views then edit these by control
 * name. Commit checks every box in commit_order before it writes any element back. Children and
 * TabSequence order a form's controls for creation and for Tab traversal, recursing through group
 * boxes.
 */
#include "core/ui/form.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/block/number_text.h"

namespace tamrix::ui {
namespace {

using enum Kind;
using enum Colour;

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
    // A group box without a tab stop is skipped together with everything inside it, because the
    // recursion below is never reached.
    if (c.tab_order == kNoTabStop) continue;
    if (Focusable(c.kind)) out.push_back(c.name);
    if (c.kind == kGroupBox) AppendTabSequence(form, c.name, out);
  }
}

}  // namespace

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
  // The stable sort keeps table order among equal tab_order values. For example, tab orders 2, 1,
  // kNoTabStop, 1 at indexes 0 to 3 give 1, 3, 0, and then 2 is appended.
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
    // This is tested after each digit, so a long run stops before the int64 can overflow;
    // "2147483648" fails on its last digit.
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

FormState::FormState(const FormLayout& form, const block::ValueArray& user, char separator)
    : form_(&form), texts_(form.controls.size()), checked_(form.controls.size(), false) {
  // The caption is the prefix, the instance number formatted with the separator, and a closing
  // bracket.
  caption_ = std::string(form.caption_prefix) + Number(user, kInstanceElement, separator) + "]";
  // As stored now: editing the boxes does not change it.
  if (form.id_label != nullptr) id_label_ = form.id_label(user, separator);
  for (std::size_t i = 0; i < form.controls.size(); ++i) {
    const Control& c = form.controls[i];
    if (c.kind == kEdit) texts_[i] = Number(user, c.element, separator);
    // Only a value of exactly 1 checks the box; any other value, 2 included, leaves it clear.
    if (c.kind == kCheckBox) checked_[i] = user.Get(static_cast<std::size_t>(c.element)) == 1.0L;
  }
}

// Name and kind must both match, so a label that shares an edit box's name is never returned for
// it; the first match wins.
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
    // Text throws out_of_range when a commit_order name is not an edit box, so every name listed
    // there must be one.
    if (!ParseWhole(Text(name))) {
      return Refusal{name, std::string(name) + ": enter a whole number from 0 to 2147483647"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> FormState::Commit(block::ValueArray& user) const {
  // Validation runs before any Set, so a refusal leaves user unchanged.
  if (auto refusal = Check()) return refusal;
  for (std::string_view name : form_->commit_order) {
    // Check() passed: every box is there and holds a whole number.
    const Control* box = Find(*form_, name);
    const auto value = ParseWhole(Text(name));
    if (box != nullptr && value) user.Set(static_cast<std::size_t>(box->element), *value);
  }
  for (std::size_t i = 0; i < form_->controls.size(); ++i) {
    const Control& c = form_->controls[i];
    // Every check box is written as 1 or 0, after all the edit boxes, in table order.
    if (c.kind == kCheckBox)
      user.Set(static_cast<std::size_t>(c.element), checked_[i] ? 1.0L : 0.0L);
  }
  // The hook runs last, so it sees every value just stored.
  if (form_->on_commit != nullptr) form_->on_commit(user);
  return std::nullopt;
}

}  // namespace tamrix::ui
