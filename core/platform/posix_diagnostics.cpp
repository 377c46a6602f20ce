#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/platform/diagnostics.h"

namespace tamrix::platform {

namespace {

void Stamp(char (&out)[kStampLength]) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const StampTime t{local.tm_year + 1900,
                    local.tm_mon + 1,
                    local.tm_mday,
                    local.tm_hour,
                    local.tm_min,
                    local.tm_sec,
                    static_cast<int>(now.tv_nsec / 1000000),
                    static_cast<int>(local.tm_gmtoff / 60)};
  WriteStamp(t, out);
}

// Never through a link someone planted at the name, and only ever into a
// regular file (O_NONBLOCK: a fifo there must not hang the block); -1 otherwise.
int OpenRegular(const char* path, off_t& size) noexcept {
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

}  // namespace

void Diagnose(std::string_view line) noexcept {
  const char* path = std::getenv(kDiagnosticsVariable);
  if (path == nullptr || *path == '\0') return;
  char stamp[kStampLength];
  Stamp(stamp);
  char buffer[kStampLength + kDiagnosticLineMax + 1];
  std::memcpy(buffer, stamp, kStampLength);
  const std::size_t n = line.size() < kDiagnosticLineMax ? line.size() : kDiagnosticLineMax;
  for (std::size_t i = 0; i < n; ++i)
    buffer[kStampLength + i] = (line[i] == '\n' || line[i] == '\r') ? ' ' : line[i];
  const std::size_t total = kStampLength + n + 1;
  buffer[total - 1] = '\n';
  off_t size = 0;
  int fd = OpenRegular(path, size);
  if (fd < 0) return;
  if (static_cast<std::size_t>(size) + total > kDiagnosticsFileMax) {
    // The older lines move aside; a writer that moved them first leaves us a
    // new file to append to.
    char old[4096];
    const int len = std::snprintf(old, sizeof old, "%s.1", path);
    if (len > 0 && static_cast<std::size_t>(len) < sizeof old) {
      ::close(fd);
      (void)::rename(path, old);
      fd = OpenRegular(path, size);
      if (fd < 0) return;
    }
  }
  // One write with O_APPEND: lines of several writers never interleave.
  const ssize_t written = ::write(fd, buffer, total);
  (void)written;
  ::close(fd);
}

}  // namespace tamrix::platform
