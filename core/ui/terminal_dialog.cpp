#include "core/ui/dialog.h"

namespace tamrix::ui {

// The terminal view is not built yet: without it nothing is shown.
DialogResult ShowDialog(FormState& state) {
  (void)state;
  return DialogResult::kNotShown;
}

}  // namespace tamrix::ui
