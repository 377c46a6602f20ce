/*
 * Linux implementations of the socket primitives. Sockets are created non-blocking and
 * close-on-exec, connects start without waiting, and poll waits for one direction at a time. Send
 * and receive results are reduced to IoResult, with errno read right after the failing call.
 * SocketsReady always returns true.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "core/platform/ipv4_sockaddr.h"
#include "core/platform/socket_ops.h"

namespace tamrix::platform::detail {

bool SocketsReady() noexcept {
  return true;
}

Handle OpenNonBlocking() noexcept {
  return OpenNonBlocking(AF_INET);
}

Handle OpenNonBlocking(int family) noexcept {
  const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  PrepareStream(s);
  return s;
}

bool PrepareStream(Handle s) noexcept {
  const int fd = static_cast<int>(s);
  const int flags = ::fcntl(fd, F_GETFL);
  // Reading the flags first keeps any that are already set while adding O_NONBLOCK.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool StartConnect(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept {
  const sockaddr_in sa = Ipv4(address, port);
  const int rc = ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // EINPROGRESS is the normal answer for a non-blocking connect, and after EINTR the connect goes
  // on in the background. Completion shows up as writability, and the outcome is then read with
  // PendingError.
  return rc == 0 || errno == EINPROGRESS || errno == EINTR;
}

bool StartConnect(Handle s, const void* address, int length) noexcept {
  const int rc = ::connect(static_cast<int>(s), static_cast<const sockaddr*>(address),
                           static_cast<socklen_t>(length));
  return rc == 0 || errno == EINPROGRESS || errno == EINTR;
}

WaitResult PollOnce(Handle s, bool for_write, int timeout_ms) noexcept {
  // revents starts at 0 and only the one requested direction is watched.
  pollfd p{static_cast<int>(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    // After an interruption poll is restarted with the full timeout again.
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return WaitResult::kError;
  if (rc == 0) return WaitResult::kTimeout;
  // Hang-up and errors count as ready: the next call tells which it was.
  return WaitResult::kReady;
}

int PendingError(Handle s) noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  // If getsockopt itself fails, its errno is returned, so the caller still sees a nonzero error.
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

namespace {
// What a failed send or receive means: try again later, or give up.
IoResult Failed() noexcept {
  // EINTR is grouped with would-block, so the caller waits and retries instead of giving up.
  const bool again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return {again ? IoStatus::kWouldBlock : IoStatus::kError};
}
}  // namespace

IoResult SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE signal. A
  // result of 0 is mapped to would-block.
  const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
  if (n > 0) return {IoStatus::kMoved, static_cast<std::size_t>(n)};
  return n == 0 ? IoResult{IoStatus::kWouldBlock} : Failed();
}

IoResult RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  const ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
  if (n > 0) return {IoStatus::kMoved, static_cast<std::size_t>(n)};
  // A zero-byte receive means the peer closed in order.
  return n == 0 ? IoResult{IoStatus::kClosed} : Failed();
}

void ShutdownSend(Handle s) noexcept {
  ::shutdown(static_cast<int>(s), SHUT_WR);
}

void ShutdownAndClose(Handle s, bool connected) noexcept {
  // shutdown is only attempted on a connected socket; close always runs.
  if (connected) ::shutdown(static_cast<int>(s), SHUT_RDWR);
  ::close(static_cast<int>(s));
}

}  // namespace tamrix::platform::detail
