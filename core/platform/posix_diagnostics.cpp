#include <fcntl.h>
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
  // One write with O_APPEND: lines of several writers never interleave.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, buffer, n + 1);
  (void)written;
  ::close(fd);
}

}  // namespace tamrix::platform
