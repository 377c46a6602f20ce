#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/platform/diagnostics.h"
#include "core/platform/local_time.h"

namespace tamrix::platform {

namespace {

void Stamp(char (&out)[kStampLength]) noexcept {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  const StampTime t{local.wYear,   local.wMonth,  local.wDay,          local.wHour,
                    local.wMinute, local.wSecond, local.wMilliseconds, UtcOffsetMinutes()};
  WriteStamp(t, out);
}

// The reparse point itself is opened, not what it points to: a link planted
// at the name is left alone, as is anything but a file on a disk.
HANDLE OpenFile(const char* path, unsigned long long& size) noexcept {
  const HANDLE file =
      ::CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

}  // namespace

void Diagnose(std::string_view line) noexcept {
  char buffer[kStampLength + kDiagnosticLineMax + 2];
  const std::size_t n = line.size() < kDiagnosticLineMax ? line.size() : kDiagnosticLineMax;
  char* const text = buffer + kStampLength;
  for (std::size_t i = 0; i < n; ++i)
    text[i] = (line[i] == '\n' || line[i] == '\r') ? ' ' : line[i];
  text[n] = '\n';
  text[n + 1] = '\0';
  // A debugger or DebugView keeps its own times.
  ::OutputDebugStringA(text);
  // The process's own environment block: the DLL's C runtime may keep a copy
  // of its own that a host's later changes do not reach.
  char path[MAX_PATH];
  const DWORD len = ::GetEnvironmentVariableA(kDiagnosticsVariable, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  char stamp[kStampLength];
  Stamp(stamp);
  std::memcpy(buffer, stamp, kStampLength);
  const std::size_t total = kStampLength + n + 1;
  unsigned long long size = 0;
  HANDLE file = OpenFile(path, size);
  if (file == INVALID_HANDLE_VALUE) return;
  if (size + total > kDiagnosticsFileMax) {
    // The older lines move aside; a writer that moved them first leaves us a
    // new file to append to.
    char old[MAX_PATH + 2];
    const int olen = std::snprintf(old, sizeof old, "%s.1", path);
    if (olen > 0 && static_cast<std::size_t>(olen) < sizeof old) {
      ::CloseHandle(file);
      ::MoveFileExA(path, old, MOVEFILE_REPLACE_EXISTING);
      file = OpenFile(path, size);
      if (file == INVALID_HANDLE_VALUE) return;
    }
  }
  DWORD written = 0;
  ::WriteFile(file, buffer, static_cast<DWORD>(total), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace tamrix::platform
