/*
 * POSIX versions of the listening-side primitives. Sockets are made non-blocking at creation,
 * waits use poll, and send and recv failures become -2 (would block) or -1.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/server_socket.h"

namespace tamrix::sim::net {
namespace {
int Fd(Handle h) {
  return static_cast<int>(h);
}

WaitResult WaitFor(Handle s, short events, int timeout_ms) noexcept {
  pollfd p{Fd(s), events, 0};
  int rc;
  do {
    // After EINTR, poll is retried with the full timeout, so a signal can lengthen the wait.
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return WaitResult::kError;
  // Any positive count means ready. Hang-up and error conditions are reported without being
  // requested, so a closed peer wakes the wait.
  return rc == 0 ? WaitResult::kTimeout : WaitResult::kReady;
}
}  // namespace

Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = "cannot create socket";
    return kNoSocket;
  }
  // A restarted simulator must get its fixed port back while old connections linger.
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = "cannot bind 127.0.0.1 to that port";
    ::close(s);
    return kNoSocket;
  }
  // Backlog of 16 pending connections.
  if (::listen(s, 16) != 0) {
    error = "cannot listen";
    ::close(s);
    return kNoSocket;
  }
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the kernel picks a port, and getsockname reads it back.
  bound_port = ntohs(sa.sin_port);
  return s;
}

Handle AcceptPending(Handle listener) noexcept {
  // accept4 sets non-blocking and close-on-exec in the same call; the peer address is not kept.
  const int c = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

WaitResult WaitReadable(Handle s, int timeout_ms) noexcept {
  return WaitFor(s, POLLIN, timeout_ms);
}
WaitResult WaitWritable(Handle s, int timeout_ms) noexcept {
  return WaitFor(s, POLLOUT, timeout_ms);
}

long SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error (giving -1) instead of raising
  // SIGPIPE.
  const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  // EINTR is treated like would-block, so the caller waits and tries again.
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2 : -1;
}

long RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  const ssize_t n = ::recv(Fd(s), data, size, 0);
  if (n >= 0) return static_cast<long>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2 : -1;
}

void CloseGracefully(Handle s) noexcept {
  ::shutdown(Fd(s), SHUT_WR);
  ::close(Fd(s));
}

void Close(Handle s) noexcept {
  ::close(Fd(s));
}

}  // namespace tamrix::sim::net
