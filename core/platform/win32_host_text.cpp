/*
 * Converts ANSI code page text to UTF-8 by way of UTF-16, calling each Windows conversion twice:
 * first to learn the size, then to fill.
 */
#include <windows.h>

#include <climits>

#include "core/platform/host_text.h"

namespace tamrix::platform {

// The host's texts are in the ANSI code page: through UTF-16 to UTF-8.
bool HostTextToUtf8(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  // Keeps the length within the int that the conversion calls take.
  if (text.size() > INT_MAX / 4) return false;
  const int size = static_cast<int>(text.size());
  const int wide =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  // Bytes that are invalid in the code page make this fail, because MB_ERR_INVALID_CHARS is
  // passed.
  if (wide <= 0) return false;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, w.data(), wide) !=
      wide) {
    return false;
  }
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out.resize(static_cast<std::size_t>(bytes));
  return ::WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr) ==
         bytes;
}

bool HostTextsUseCodePage() noexcept {
  return true;
}

}  // namespace tamrix::platform
