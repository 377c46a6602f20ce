/*
 * Fills a buffer from the system's random source in chunks of at most 65536 bytes, returning false
 * if any chunk fails.
 */
#include <windows.h>

#include "core/platform/random.h"

// RtlGenRandom is exported by advapi32 as SystemFunction036.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace tamrix::platform {

bool OsRandom(std::uint8_t* out, std::size_t size) noexcept {
  while (size > 0) {
    // For 150000 bytes, the chunks are 65536, 65536 and 18928.
    const ULONG chunk = size > 0x10000 ? 0x10000UL : static_cast<ULONG>(size);
    if (!SystemFunction036(out, chunk)) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace tamrix::platform
