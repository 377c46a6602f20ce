#include <unistd.h>

#include <cstdlib>

#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

namespace detail {

std::string DefaultStateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tamrix";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/tamrix";
  return {};
}

bool SyncToDisk(std::FILE* f) noexcept { return ::fsync(::fileno(f)) == 0; }
}  // namespace detail

}  // namespace tamrix::platform
