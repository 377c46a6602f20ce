#include <io.h>

#include <cstdlib>

#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

std::string StateDirectory() {
  // Tests and portable set-ups name the folder themselves.
  const char* own = std::getenv("TAMRIX_STATE_DIR");
  if (own != nullptr && own[0] != '\0') return own;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\tamrix";
  return {};
}

namespace detail {
bool SyncToDisk(std::FILE* f) noexcept { return ::_commit(::_fileno(f)) == 0; }
}  // namespace detail

}  // namespace tamrix::platform
