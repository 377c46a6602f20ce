/*
 * Implements the Windows side of File and the path helpers. Open refuses links, directories and
 * anything that is not a disk file. Reads and writes go through explicit offsets carried in an
 * OVERLAPPED, so no shared file position is used, and each call moves at most 1 GiB. Lock polls a
 * non-waiting exclusive lock until a deadline. Close releases the handle, and with it any lock
 * taken through it.
 */
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/platform/deadline.h"
#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

namespace detail {

// Empty when LOCALAPPDATA is unset or empty, so callers must handle having no default.
std::string DefaultStateDirectory() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\tamrix";
  return {};
}

// Works on the descriptor under the stream; true only when _commit succeeds.
bool SyncToDisk(std::FILE* f) noexcept {
  return ::_commit(::_fileno(f)) == 0;
}
}  // namespace detail

namespace {

HANDLE Handle(std::intptr_t handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);
}

// Splits a 64-bit offset into two halves: 0x100000010 gives OffsetHigh 1 and Offset 0x10.
OVERLAPPED At(std::uint64_t offset) noexcept {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

}  // namespace

// Any handle already held is closed first. kRead opens read-only and requires the file to exist;
// kCreateNew fails if it already exists; any other mode opens for reading and writing, creating
// the file when it is missing.
File::Status File::Open(const std::string& path, Mode mode) noexcept {
  Close();
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  if (mode == Mode::kRead) {
    access = GENERIC_READ;
    disposition = OPEN_EXISTING;
  } else if (mode == Mode::kCreateNew) {
    disposition = CREATE_NEW;
  }
  // Shared for deleting too, so that the spool's files can be renamed and
  // removed while another handle is open. A reparse point (link) is opened as
  // itself, never followed, and then refused.
  const HANDLE h = ::CreateFileA(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Only a missing file or directory maps to kMissing; every other error is kFailed.
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Status::kMissing
                                                                          : Status::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    // Refused here means the file was opened but is not an ordinary disk file.
    return Status::kRefused;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Status::kOk;
}

void File::Close() noexcept {
  if (handle_ == kNone) return;
  ::CloseHandle(Handle(handle_));  // also releases a lock held through it
  handle_ = kNone;
}

bool File::Size(std::uint64_t& size) const noexcept {
  LARGE_INTEGER s{};
  if (!is_open() || !::GetFileSizeEx(Handle(handle_), &s) || s.QuadPart < 0) return false;
  size = static_cast<std::uint64_t>(s.QuadPart);
  return true;
}

// Reaching end of file is not an error: it returns true with got below n. For example, reading 100
// bytes at offset 950 of a 1000-byte file gives got 50.
bool File::ReadAt(std::uint64_t offset, char* data, std::size_t n,
                  std::size_t& got) const noexcept {
  got = 0;
  if (!is_open()) return false;
  while (got < n) {
    OVERLAPPED ov = At(offset + got);
    // The length is capped at 1 GiB so it fits a DWORD; a 3 GiB request takes three calls.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD read = 0;
    if (!::ReadFile(Handle(handle_), data + got, want, &read, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return false;
    }
    if (read == 0) break;
    got += read;
  }
  return true;
}

bool File::WriteAt(std::uint64_t offset, std::string_view bytes) noexcept {
  if (!is_open()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED ov = At(offset + done);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    // A write that moves zero bytes counts as failure; otherwise the loop could spin forever.
    if (!::WriteFile(Handle(handle_), bytes.data() + done, want, &written, &ov) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

bool File::Sync() noexcept {
  return is_open() && ::FlushFileBuffers(Handle(handle_)) != 0;
}

// A negative time-out counts as zero, so the lock is tried once.
bool File::Lock(int timeout_ms) noexcept {
  if (!is_open()) return false;
  const Deadline deadline = Deadline::In(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    OVERLAPPED ov{};
    // Locks the largest range the call can express, exclusively, and returns at once if the lock
    // is held.
    if (::LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &ov)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    // Only contention is retried; any other error ends the attempt.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
    if (deadline.expired()) return false;
    ::Sleep(static_cast<DWORD>(std::min(10, deadline.remaining_ms() + 1)));
  }
}

// A file that is already gone counts as removed.
bool RemoveFile(const std::string& path) noexcept {
  if (::DeleteFileA(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool RenameReplacing(const std::string& from, const std::string& to) noexcept {
  // With write-through, the call returns only after the move has reached the disk.
  return ::MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// True also when the directory already existed.
bool MakeDirectories(const std::string& path) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec && std::filesystem::is_directory(path, ec);
  } catch (...) {  // out of memory for the path's parts
    return false;
  }
}

}  // namespace tamrix::platform
