/*
 * Checks UTF-8 by decoding each multi-byte sequence. The lead byte gives the number of
 * continuation bytes and the smallest value that form may hold, so an overlong C0 80 decodes to 0,
 * falls below 0x80 and is rejected.
 */
#include "core/platform/host_text.h"

#include <cstdint>

namespace tamrix::platform {

bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    // The lead needs n continuation bytes after it, so fewer than n+1 bytes left is a cut
    // sequence.
    if (text.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<std::uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Leads F5 to F7 pass the mask but decode above 0x10FFFF and are rejected here, as are the
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace tamrix::platform
