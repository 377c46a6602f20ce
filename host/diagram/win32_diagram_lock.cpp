// The diagram's lock is a named mutex in the global namespace, named after the
// diagram's real path: a service in session 0 and a user's console meet there,
// and the object goes when its last handle closes, also when the process is
// killed. Windows does not tell who holds it.
#include <windows.h>

#include <cstdint>
#include <string>

#include "host/diagram/diagram_lock.h"
#include "host/win32_error.h"

namespace tamrix::host {

struct DiagramLock::Handle {
  HANDLE mutex = nullptr;
};

namespace {

// The file's path as the file system keeps it, links and "..", drive letters
// and short names resolved; empty (with `why`) when it cannot be opened.
std::wstring FinalPath(const std::string& path, DWORD& why) {
  const HANDLE file =
      ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = ::GetLastError();
    return {};
  }
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= final.size()) {
    final.resize(n);
    n = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  why = ::GetLastError();
  ::CloseHandle(file);
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  if (final.rfind(L"\\\\?\\", 0) == 0) final.erase(0, 4);
  return final;
}

std::string Narrow(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

// Names hold no backslash and are limited in length: the path, upper-cased as
// the file system compares it, is hashed.
std::wstring MutexName(std::wstring path) {
  ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (const wchar_t c : path) {
    h = (h ^ (static_cast<std::uint16_t>(c) & 0xffu)) * 1099511628211ULL;
    h = (h ^ (static_cast<std::uint16_t>(c) >> 8)) * 1099511628211ULL;
  }
  std::wstring name = L"Global\\tamrix-host diagram ";
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(h >> shift) & 0xf];
  return name;
}

}  // namespace

std::unique_ptr<DiagramLock> DiagramLock::Acquire(const std::string& path, std::string& error) {
  DWORD why = 0;
  const std::wstring final = FinalPath(path, why);
  if (final.empty()) {
    error = path + ": " + SystemMessage(why);
    return nullptr;
  }
  const std::string real = Narrow(final);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, MutexName(final).c_str());
  why = ::GetLastError();
  // Made by another user (the service), its mutex may not even open for us.
  if (mutex == nullptr && why != ERROR_ACCESS_DENIED) {
    error = real + ": cannot be locked: " + SystemMessage(why);
    return nullptr;
  }
  if (mutex == nullptr || why == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) ::CloseHandle(mutex);
    error = DiagramHeldMessage(path, real, "another process");
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->mutex = mutex;
  return std::unique_ptr<DiagramLock>(new DiagramLock(real, std::move(handle)));
}

DiagramLock::DiagramLock(std::string real_path, std::unique_ptr<Handle> handle)
    : real_path_(std::move(real_path)), handle_(std::move(handle)) {}

DiagramLock::~DiagramLock() {
  ::CloseHandle(handle_->mutex);
}

}  // namespace tamrix::host
