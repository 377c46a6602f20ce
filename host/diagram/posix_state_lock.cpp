#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/diagram/state_lock.h"

namespace tamrix::host {

struct StateLock::Handle {
  int fd = -1;
};

namespace {

// The holder's id as it wrote it. A holder writes it right after taking the
// lock, so a reader that comes in between waits a moment for it.
std::string ReadHolder(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

std::unique_ptr<StateLock> StateLock::Acquire(const std::string& state_path, std::string& error) {
  const std::string path = LockPath(state_path);
  // Never through a link, never a fifo or device: only a file of our own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = path + ": cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + ": not a regular file";
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      error = HeldMessage(path, ReadHolder(fd));
    } else {
      error = path + ": cannot be locked: " + std::strerror(why);
    }
    ::close(fd);
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    error = path + ": cannot be written: " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->fd = fd;
  return std::unique_ptr<StateLock>(new StateLock(path, std::move(handle)));
}

StateLock::StateLock(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

StateLock::~StateLock() {
  // The file stays (removing it would race with a process about to lock it);
  // empty, it names no holder. Closing lets the lock go.
  if (::ftruncate(handle_->fd, 0) != 0) {
    // Nothing to do: the next holder truncates it before writing its id.
  }
  ::close(handle_->fd);
}

}  // namespace tamrix::host
