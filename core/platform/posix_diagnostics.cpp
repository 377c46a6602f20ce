#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/platform/diagnostics.h"

namespace tamrix::platform {

void Diagnose(std::string_view line) noexcept {
  const char* path = std::getenv(kDiagnosticsVariable);
  if (path == nullptr || *path == '\0') return;
  char buffer[kDiagnosticLineMax + 1];
  const std::size_t n = line.size() < kDiagnosticLineMax ? line.size() : kDiagnosticLineMax;
  for (std::size_t i = 0; i < n; ++i)
    buffer[i] = (line[i] == '\n' || line[i] == '\r') ? ' ' : line[i];
  buffer[n] = '\n';
  // One write with O_APPEND: lines of several writers never interleave. Never
  // through a link someone planted at the name, and only ever into a regular
  // file (O_NONBLOCK: a fifo there must not hang the block).
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const ssize_t written = ::write(fd, buffer, n + 1);
    (void)written;
  }
  ::close(fd);
}

}  // namespace tamrix::platform
