// The views of a setup form: a Win32 dialog on Windows, a terminal form elsewhere.
#pragma once

#include "core/block/values.h"
#include "core/ui/form.h"

namespace tamrix::ui {

enum class DialogResult { kOk, kCancel, kNotShown };

/// Control ids of the Win32 dialog: kFirstControlId + the control's index in
/// its form's table (tests find the controls by them).
inline constexpr int kFirstControlId = 100;
/// Window class of the Win32 dialog's form.
inline constexpr const char* kFormClass = "TamrixSetupForm";

/// Shows `state` modally and lets the user edit it; returns when it closes.
/// kOk only when state.Check() found nothing (OK is refused otherwise, with a
/// message, and the dialog stays open). kNotShown when there is nowhere to show it.
DialogResult ShowDialog(FormState& state);

/// Configure of a block: fills the form from `user`, shows it, and on OK
/// stores it into `user`.
void RunSetup(const FormLayout& form, block::ValueArray user, char separator);

}  // namespace tamrix::ui
