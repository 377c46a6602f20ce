/*
 * Fills a buffer with bytes from the operating system's random source, looping until every byte is
 * written; false means the source failed, and the buffer may then be partly filled.
 */
#include "core/mysql/os_random.h"

#if defined(_WIN32)
#include <windows.h>
// RtlGenRandom is exported by advapi32 as SystemFunction036.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace tamrix::mysql {

bool OsRandom(std::uint8_t* out, std::size_t size) noexcept {
#if defined(_WIN32)
  while (size > 0) {
    // The length parameter is a ULONG, so large requests go in 64 KiB pieces.
    const ULONG chunk = size > 0x10000 ? 0x10000UL : static_cast<ULONG>(size);
    if (!SystemFunction036(out, chunk)) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
#else
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      // An interrupted call is simply tried again.
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
#endif
}

}  // namespace tamrix::mysql
