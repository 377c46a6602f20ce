// For the form tests: user values to fill a form from, and the faults a form's
// table must not have, whichever block it belongs to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/block/extended.h"
#include "core/block/values.h"
#include "core/ui/form.h"

namespace tamrix::ui::testing {

inline constexpr std::size_t kUserElements = 101;

struct UserValues {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kUserElements * block::kExtendedSize);
  block::ValueArray view() { return block::ValueArray(bytes.data()); }
  block::Wide Get(int e) { return view().Get(static_cast<std::size_t>(e)); }
  void Set(int e, block::Wide v) { view().Set(static_cast<std::size_t>(e), v); }
};

/// OK on `state`: what the dialog stores into `user`.
inline std::optional<Refusal> Ok(const FormState& state, UserValues& user) {
  block::ValueArray v = user.view();
  return state.Commit(v);
}

inline std::vector<std::string_view> NamesOf(const FormLayout& form, Kind kind) {
  std::vector<std::string_view> names;
  for (const Control& c : form.controls) {
    if (c.kind == kind) names.push_back(c.name);
  }
  return names;
}

/// Adjoining edit boxes (the four address boxes) may share their sunken
/// border, which is this many pixels wide.
inline constexpr int kSharedBorder = 2;

/// Every way `form` breaks the rules of a form's table, one line each, naming
/// the control; empty for a sound form. `named` holds the element numbers the
/// block's element enum names.
inline std::vector<std::string> FormFaults(const FormLayout& form, std::span<const int> named) {
  std::vector<std::string> faults;
  const auto fault = [&](const Control& c, std::string_view what) {
    faults.push_back(std::string(c.name) + ": " + std::string(what));
  };
  const auto focusable = [](const Control& c) {
    return c.kind == Kind::kEdit || c.kind == Kind::kCheckBox || c.kind == Kind::kButton;
  };
  std::set<std::string_view> names;
  for (const Control& c : form.controls) {
    if (!names.insert(c.name).second) fault(c, "name used twice");

    // Inside its parent: the form's client area or a group box.
    int parent_width = form.client_width, parent_height = form.client_height;
    if (!c.parent.empty()) {
      const Control* p = Find(form, c.parent);
      if (p == nullptr || p->kind != Kind::kGroupBox) {
        fault(c, "parent is no group box of the form");
        continue;
      }
      parent_width = p->width;
      parent_height = p->height;
    }
    // A width of 0 sizes a label to its text: only its corner is known.
    if (c.left < 0 || c.top < 0 || c.left + c.width > parent_width ||
        c.top + c.height > parent_height || (c.width == 0 && c.left >= parent_width) ||
        (c.height == 0 && c.top >= parent_height)) {
      fault(c, "outside its parent");
    }

    const bool stores = c.kind == Kind::kEdit || c.kind == Kind::kCheckBox;
    if (stores && std::find(named.begin(), named.end(), c.element) == named.end()) {
      fault(c, "element " + std::to_string(c.element) + " is none the block names");
    }
    if (!stores && c.element != kNoElement) fault(c, "shows an element but stores none");
    if (c.kind == Kind::kEdit && c.max_length <= 0) fault(c, "edit box takes no characters");
  }

  for (std::size_t i = 0; i < form.controls.size(); ++i) {
    const Control& a = form.controls[i];
    for (std::size_t j = i + 1; j < form.controls.size(); ++j) {
      const Control& b = form.controls[j];
      if (a.parent != b.parent) continue;
      if (a.tab_order != kNoTabStop && a.tab_order == b.tab_order) {
        fault(b, "tab order " + std::to_string(b.tab_order) + " also of " + std::string(a.name));
      }
      if (!focusable(a) || !focusable(b)) continue;
      const int across = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
      const int down = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
      if (across > kSharedBorder && down > kSharedBorder) {
        fault(b, "overlaps " + std::string(a.name));
      }
    }
  }

  for (std::string_view name : form.commit_order) {
    const Control* c = Find(form, name);
    if (c == nullptr || c->kind != Kind::kEdit) {
      faults.push_back(std::string(name) + ": in the commit order but no edit box");
    }
  }
  for (std::string_view name : NamesOf(form, Kind::kEdit)) {
    if (std::count(form.commit_order.begin(), form.commit_order.end(), name) != 1) {
      faults.push_back(std::string(name) + ": not once in the commit order");
    }
  }
  const Control* focus = Find(form, form.initial_focus);
  if (focus == nullptr || !focusable(*focus)) {
    faults.push_back(std::string(form.initial_focus) + ": initial focus on no focusable control");
  }
  return faults;
}

using Stored = std::vector<std::pair<std::string_view, int>>;  // control, element

/// OK stores each of `boxes` in its element and each of `checks` in its own,
/// and the next opening shows them so; every edit box and check box of the
/// form is in the lists. Each check box is tried alone, the others clear.
inline void ExpectOkStores(const FormLayout& form, const Stored& boxes, const Stored& checks) {
  EXPECT_EQ(NamesOf(form, Kind::kEdit).size(), boxes.size());
  EXPECT_EQ(NamesOf(form, Kind::kCheckBox).size(), checks.size());
  for (const auto& [checked_box, checked_element] : checks) {
    SCOPED_TRACE(checked_box);
    UserValues user;
    for (const auto& [box, element] : checks) user.Set(element, 0.5L);
    FormState state(form, user.view(), '.');
    int typed = 11;
    for (const auto& [box, element] : boxes) state.SetText(box, std::to_string(typed++));
    state.set_checked(checked_box, true);
    ASSERT_FALSE(Ok(state, user));
    typed = 11;
    for (const auto& [box, element] : boxes) EXPECT_EQ(user.Get(element), typed++) << box;
    for (const auto& [box, element] : checks) {
      EXPECT_EQ(user.Get(element), box == checked_box ? 1.0L : 0.0L) << box;
    }
    const FormState again(form, user.view(), '.');
    typed = 11;
    for (const auto& [box, element] : boxes) EXPECT_EQ(again.Text(box), std::to_string(typed++));
    for (const auto& [box, element] : checks) EXPECT_EQ(again.checked(box), box == checked_box);
  }
}

}  // namespace tamrix::ui::testing
