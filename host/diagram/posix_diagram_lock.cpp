// The diagram's lock is a listening Unix socket in the abstract namespace,
// named after the diagram's real path. The abstract namespace has no files and
// no permissions: the service (its /tmp and /run private or read-only) and a
// root shell share it, as they share the network the blocks read their devices
// over. The kernel lets the name go when its socket closes, also when the
// process is killed; a second process learns the holder's id by connecting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/diagram/diagram_lock.h"

namespace tamrix::host {

struct DiagramLock::Handle {
  int fd = -1;
};

namespace {

struct Address {
  sockaddr_un un{};
  socklen_t size = 0;
};

// "@tamrix-host diagram /etc/tamrix/house.toml" (as `ss -xl` shows it); a path
// too long for the name is hashed.
Address AddressOf(const std::string& real_path) {
  std::string name = "tamrix-host diagram " + real_path;
  Address a;
  if (name.size() + 1 > sizeof a.un.sun_path) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char c : real_path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char hex[24];
    std::snprintf(hex, sizeof hex, "#%016llx", static_cast<unsigned long long>(h));
    name = std::string("tamrix-host diagram ") + hex;
  }
  a.un.sun_family = AF_UNIX;
  a.un.sun_path[0] = '\0';
  std::memcpy(a.un.sun_path + 1, name.data(), name.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// "process 4242 (tamrix-host)", without the command where /proc hides it.
std::string ProcessText(pid_t pid) {
  std::string text = "process " + std::to_string(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  if (std::getline(in, comm) && !comm.empty()) text += " (" + comm + ")";
  return text;
}

// Connects to the holder and asks the kernel who listens. False when nobody
// does (it has just let go, or not yet listens); "another process" when the
// system does not say.
bool AskHolder(const Address& at, std::string& holder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    holder = "another process";
    return true;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at.un), at.size) != 0) {
    const int why = errno;
    ::close(fd);
    if (why == ECONNREFUSED) return false;
    holder = "another process";  // its queue is full, say
    return true;
  }
  ucred cred{};
  socklen_t size = sizeof cred;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0;
  ::close(fd);
  holder = known ? ProcessText(cred.pid) : "another process";
  return true;
}

}  // namespace

std::unique_ptr<DiagramLock> DiagramLock::Acquire(const std::string& path, std::string& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string real(resolved);
  std::free(resolved);
  const Address at = AddressOf(real);
  // A holder between bind and listen, or one letting go as we ask, refuses the
  // connection: try again for a moment, then name no process.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = real + ": cannot be locked: " + std::strerror(errno);
      return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.un), at.size) == 0) {
      if (::listen(fd, SOMAXCONN) != 0) {
        error = real + ": cannot be locked: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
      }
      auto handle = std::make_unique<Handle>();
      handle->fd = fd;
      return std::unique_ptr<DiagramLock>(new DiagramLock(real, std::move(handle)));
    }
    const int why = errno;
    ::close(fd);
    if (why != EADDRINUSE) {
      error = real + ": cannot be locked: " + std::strerror(why);
      return nullptr;
    }
    std::string holder;
    if (AskHolder(at, holder)) {
      error = DiagramHeldMessage(path, real, holder);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = DiagramHeldMessage(path, real, "another process");
  return nullptr;
}

DiagramLock::DiagramLock(std::string real_path, std::unique_ptr<Handle> handle)
    : real_path_(std::move(real_path)), handle_(std::move(handle)) {}

DiagramLock::~DiagramLock() {
  ::close(handle_->fd);  // the name goes with the socket
}

}  // namespace tamrix::host
