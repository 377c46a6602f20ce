// One line of cause from a block: the status pins say what failed, this says
// why, and which block it was ("Tesmora [3]: log: ERROR 1146 ..."). Header
// only: the plug-ins link the platform's channel, the pure block code does not.
#pragma once

#include <string_view>

#include "core/block/number_text.h"
#include "core/block/values.h"
#include "core/platform/diagnostics.h"

namespace tamrix::block {

/// The user element that holds a block's instance number, which no block writes.
inline constexpr std::size_t kElemInstanceNumber = 100;

/// Writes "PLUGIN [N]: WHAT: CAUSE" to the diagnostics channel, N being the
/// block's instance number. Called only when something failed, never on an
/// idle step. `cause` must never hold a password.
inline void DiagnoseBlock(std::string_view plugin, const ValueArray& user, std::string_view what,
                          std::string_view cause) noexcept {
  char line[platform::kDiagnosticLineMax];
  std::size_t n = 0;
  // Byte by byte: a memcpy with a computed length meets a false array-bounds
  // warning of GCC 12 at -O3.
  auto add = [&](std::string_view part) {
    for (const char c : part) {
      if (n == sizeof line) return;
      line[n++] = c;
    }
  };
  add(plugin);
  add(" [");
  add(NumberText(user.Get(kElemInstanceNumber), '.').view());
  add("]: ");
  add(what);
  add(": ");
  add(cause);
  platform::Diagnose(std::string_view(line, n));
}

}  // namespace tamrix::block
