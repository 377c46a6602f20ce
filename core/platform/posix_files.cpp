/*
 * POSIX implementation of the file layer. It opens only regular files and does positional reads
 * and writes that survive interrupted calls. It takes an exclusive advisory lock by polling until
 * a deadline, and makes removals and renames durable by syncing the folder that holds them. File
 * keeps its descriptor in handle_ as an intptr_t, which Fd converts back. Open first closes any
 * earlier descriptor, and each other member checks is_open before using it. The detail helpers
 * choose the default state folder from the environment and sync a stdio stream's descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/platform/deadline.h"
#include "core/platform/files.h"
#include "core/platform/files_detail.h"

namespace tamrix::platform {

namespace detail {

// XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME is tried, and with
// neither set the result is empty. For example, HOME=/home/u with no XDG_STATE_HOME gives
// /home/u/.local/state/tamrix.
std::string DefaultStateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tamrix";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/tamrix";
  return {};
}

// Only data the kernel already holds is synced, so bytes still in the stream's own buffer are not
// included unless the stream was flushed first.
bool SyncToDisk(std::FILE* f) noexcept {
  return ::fsync(::fileno(f)) == 0;
}
}  // namespace detail

namespace {

// Open stores an int descriptor in handle_, so narrowing it back gives the same descriptor.
int Fd(std::intptr_t handle) noexcept {
  return static_cast<int>(handle);
}

void SleepMs(long ms) noexcept {
  // For example, 1500 ms becomes {1, 500000000}. On an interruption nanosleep writes the time
  // still left back into t, so the sleep resumes for the remainder instead of starting over.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/// Makes a change of the folder's entries (a rename, a removal) durable.
bool SyncFolderOf(const std::string& path) noexcept {
  // The folder is taken from the last slash: "a.txt" gives ".", "/a" gives "/", and "/x/y" gives
  // "/x".
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  // O_DIRECTORY makes the open fail unless the path is a directory; fsync on that descriptor
  // flushes the folder's entries.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

File::Status File::Open(const std::string& path, Mode mode) noexcept {
  // Closing first means a reused File never keeps its previous descriptor, even when this open
  // then fails.
  Close();
  // O_NONBLOCK: a FIFO opens at once (and is then refused) instead of waiting
  // for a writer; on a regular file it changes nothing.
  int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    // Read-write creates a missing file; create-new adds O_EXCL, so an existing file makes the
    // open fail with EEXIST, which maps to kFailed.
    case Mode::kReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case Mode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  int fd = -1;
  do {
    // Retried while a signal interrupts the open.
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return Status::kMissing;
      case ELOOP:  // a symbolic link
      case ENXIO:  // a FIFO without a reader, opened for writing
      case EISDIR:
      case ENODEV:
        return Status::kRefused;
      default:
        return Status::kFailed;
    }
  }
  struct stat st {};
  // The check is made on what was actually opened, so a directory or device that opened without
  // error is still refused. The descriptor is closed so that handle_ stays kNone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::kRefused;
  }
  handle_ = fd;
  return Status::kOk;
}

void File::Close() noexcept {
  if (handle_ == kNone) return;
  ::close(Fd(handle_));  // also releases a flock held through it
  handle_ = kNone;
}

bool File::Size(std::uint64_t& size) const noexcept {
  struct stat st {};
  // A negative size is rejected before the cast to unsigned.
  if (!is_open() || ::fstat(Fd(handle_), &st) != 0 || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::ReadAt(std::uint64_t offset, char* data, std::size_t n,
                  std::size_t& got) const noexcept {
  got = 0;
  if (!is_open()) return false;
  // A zero-byte read is end of file, so the call can return true with got below n. For example,
  // offset 90 in a 100-byte file with n = 20 gives got = 10.
  while (got < n) {
    const ssize_t r = ::pread(Fd(handle_), data + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool File::WriteAt(std::uint64_t offset, std::string_view bytes) noexcept {
  if (!is_open()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(Fd(handle_), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    // A write that moves nothing counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool File::Sync() noexcept {
  return is_open() && ::fsync(Fd(handle_)) == 0;
}

bool File::Lock(int timeout_ms) noexcept {
  if (!is_open()) return false;
  // A negative timeout becomes 0. Expiry is checked only after a try, so even a zero timeout
  // attempts the lock once.
  const Deadline deadline = Deadline::In(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (::flock(Fd(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (deadline.expired()) return false;
    // Sleeps at most 10 ms. The +1 makes the last sleep end just past the deadline, so the next
    // check stops the loop instead of sleeping zero-length times.
    SleepMs(std::min(10, deadline.remaining_ms() + 1));
  }
}

bool RemoveFile(const std::string& path) noexcept {
  // A file that is already gone counts as removed; the folder is synced only after a real unlink.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT;
  return SyncFolderOf(path);
}

bool RenameReplacing(const std::string& from, const std::string& to) noexcept {
  // rename replaces the target in one step. Success needs both the rename and the sync of the
  // destination's folder.
  return ::rename(from.c_str(), to.c_str()) == 0 && SyncFolderOf(to);
}

bool MakeDirectories(const std::string& path) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // An existing directory raises no error, and is_directory confirms the result, so an existing
    // regular file at the path gives false.
    return !ec && std::filesystem::is_directory(path, ec);
  } catch (...) {  // out of memory for the path's parts
    return false;
  }
}

}  // namespace tamrix::platform
