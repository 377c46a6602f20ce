/*
 * Shows a block's setup form filled from user, and commits it to user only on OK.
 */
#include "core/ui/dialog.h"

namespace tamrix::ui {

void RunSetup(const FormLayout& form, block::ValueArray user, char separator) {
  FormState state(form, user, separator);
  if (ShowDialog(state) == DialogResult::kOk) state.Commit(user);
}

}  // namespace tamrix::ui
