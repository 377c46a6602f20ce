/*
 * Fills the buffer from the kernel's random source, looping because one getrandom call may return
 * fewer bytes than asked or be interrupted.
 */
#include <sys/random.h>

#include <cerrno>

#include "core/platform/random.h"

namespace tamrix::platform {

bool OsRandom(std::uint8_t* out, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tamrix::platform
