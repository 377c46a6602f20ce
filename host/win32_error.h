// The system's own words for a Win32 error code, for the Windows files of
// tamrix-host.
#pragma once

#include <windows.h>

#include <string>

namespace tamrix::host {

/// The system's text for `code`, without its line break; empty when it has none.
inline std::string SystemText(DWORD code) {
  char buffer[512];
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

/// SystemText, or "error N" when the system has no text for it.
inline std::string SystemMessage(DWORD code) {
  std::string text = SystemText(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace tamrix::host
