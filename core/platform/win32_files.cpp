#include <io.h>

#include <cstdlib>

#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

namespace detail {

std::string DefaultStateDirectory() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\tamrix";
  return {};
}

bool SyncToDisk(std::FILE* f) noexcept { return ::_commit(::_fileno(f)) == 0; }
}  // namespace detail

}  // namespace tamrix::platform
