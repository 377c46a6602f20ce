#include <unistd.h>

#include <cstdlib>

#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

std::string StateDirectory() {
  // Tests and portable set-ups name the folder themselves.
  const char* own = std::getenv("TAMRIX_STATE_DIR");
  if (own != nullptr && own[0] != '\0') return own;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tamrix";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/tamrix";
  return {};
}

namespace detail {
bool SyncToDisk(std::FILE* f) noexcept { return ::fsync(::fileno(f)) == 0; }
}  // namespace detail

}  // namespace tamrix::platform
