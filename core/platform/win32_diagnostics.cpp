#include <windows.h>

#include "core/platform/diagnostics.h"

namespace tamrix::platform {

void Diagnose(std::string_view line) noexcept {
  char buffer[kDiagnosticLineMax + 2];
  const std::size_t n = line.size() < kDiagnosticLineMax ? line.size() : kDiagnosticLineMax;
  for (std::size_t i = 0; i < n; ++i)
    buffer[i] = (line[i] == '\n' || line[i] == '\r') ? ' ' : line[i];
  buffer[n] = '\n';
  buffer[n + 1] = '\0';
  ::OutputDebugStringA(buffer);
  // The process's own environment block: the DLL's C runtime may keep a copy
  // of its own that a host's later changes do not reach.
  char path[MAX_PATH];
  const DWORD len = ::GetEnvironmentVariableA(kDiagnosticsVariable, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  // The reparse point itself is opened, not what it points to: a link planted
  // at the name is left alone, as is anything but a file on a disk.
  const HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
    DWORD written = 0;
    ::WriteFile(file, buffer, static_cast<DWORD>(n + 1), &written, nullptr);
  }
  ::CloseHandle(file);
}

}  // namespace tamrix::platform
