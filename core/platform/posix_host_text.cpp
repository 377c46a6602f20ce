#include "core/platform/host_text.h"

namespace tamrix::platform {

// Linux hosts (our runner, the terminal) hand UTF-8: it is checked, never
// guessed at, so what reaches the server is what the user typed.
bool HostTextToUtf8(std::string_view text, std::string& out) {
  if (!IsValidUtf8(text)) return false;
  out.assign(text);
  return true;
}

bool HostTextsUseCodePage() noexcept {
  return false;
}

}  // namespace tamrix::platform
