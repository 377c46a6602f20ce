/*
 * Holds a state file's lock as a Windows byte-range lock on the ".lock" file beside it. Acquire
 * opens or creates that file shared for reading, writing and deletion, and locks one byte at 4 GiB
 * without waiting. It then truncates the file and writes its own process id followed by CRLF. A
 * process that finds the byte locked reads that id from offset 0, which the lock does not cover,
 * to name the holder in its message. The destructor empties the file before it unlocks and closes
 * it, so the next reader finds no id from a holder that has ended.
 */
#include <windows.h>

#include <string>

#include "host/diagram/state_lock.h"
#include "host/win32_error.h"

namespace tamrix::host {

// The open lock file; INVALID_HANDLE_VALUE until Acquire hands over a locked handle.
struct StateLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

// Windows locks are mandatory: the lock covers one byte far past the id, so
// that another process can still read who holds it.
constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB

// The range that LockFileEx and UnlockFileEx both take: low offset 0 and OffsetHigh 1, so byte
// 2^32. The unlock must name the same byte as the lock, so both go through this function.
OVERLAPPED LockRange() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return at;
}

// Reads up to 31 bytes from offset 0 and returns them, less any trailing CR or LF, when they are
// all digits. Otherwise it waits 10 ms and tries again, 20 times in all (about 200 ms), because
// the holder may have locked the byte but not yet written its id. It returns empty after that.
std::string ReadHolder(HANDLE file) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32];
    DWORD n = 0;
    OVERLAPPED at{};
    // A failed read counts as nothing read, so it is retried like an empty file.
    if (!::ReadFile(file, buffer, sizeof buffer - 1, &n, &at)) n = 0;
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    ::Sleep(10);
  }
  return {};
}

}  // namespace

std::unique_ptr<StateLock> StateLock::Acquire(const std::string& state_path, std::string& error) {
  const std::string path = LockPath(state_path);
  const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = path + ": cannot be opened: " + SystemMessage(::GetLastError());
    return nullptr;
  }
  // Only a disk file is kept; a pipe or device opened under that name is refused before any lock
  // is tried.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    error = path + ": not a regular file";
    return nullptr;
  }
  OVERLAPPED range = LockRange();
  // FAIL_IMMEDIATELY turns a held lock into ERROR_LOCK_VIOLATION at once. Only that error is
  // reported as another holder; any other error is a plain failure.
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD why = ::GetLastError();
    error = why == ERROR_LOCK_VIOLATION ? HeldMessage(path, ReadHolder(file))
                                        : path + ": cannot be locked: " + SystemMessage(why);
    ::CloseHandle(file);
    return nullptr;
  }
  // The id is written only once the lock is held. Truncating first drops an id left by a holder
  // that was killed, including a longer one.
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::SetEndOfFile(file) ||
      !::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
      written != pid.size()) {
    error = path + ": cannot be written: " + SystemMessage(::GetLastError());
    // On a failed write the byte is unlocked with the same range before the handle closes.
    OVERLAPPED again = LockRange();
    ::UnlockFileEx(file, 0, 1, 0, &again);
    ::CloseHandle(file);
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->file = file;
  return std::unique_ptr<StateLock>(new StateLock(path, std::move(handle)));
}

StateLock::StateLock(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

StateLock::~StateLock() {
  // The file stays (removing it would race with a process about to lock it);
  // empty, it names no holder.
  ::SetFilePointer(handle_->file, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(handle_->file);
  OVERLAPPED range = LockRange();
  ::UnlockFileEx(handle_->file, 0, 1, 0, &range);
  ::CloseHandle(handle_->file);
}

}  // namespace tamrix::host
