/*
 * Linux versions of the listening primitives and of accepting a connection. OpenListener makes a
 * non-blocking socket, BindIpv4 binds it to an address built by Ipv4, and StartListening reports
 * the port that was bound. AcceptPending hands back each accepted socket prepared the same way as
 * a client stream.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/platform/ipv4_sockaddr.h"
#include "core/platform/listen_ops.h"
#include "core/platform/tcp_listener.h"

namespace tamrix::platform {

detail::Handle detail::OpenListener() noexcept {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  // A restarted simulator must get its fixed port back while old connections linger.
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return s;
}

bool detail::BindIpv4(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept {
  const sockaddr_in sa = Ipv4(address, port);
  return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool detail::StartListening(Handle s, std::uint16_t& bound_port) noexcept {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Up to 16 pending connections can queue. getsockname then gives the actual port, which matters
  // when port 0 was bound.
  if (::listen(static_cast<int>(s), 16) != 0) return false;
  ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return true;
}

server::Handle server::AcceptPending(Handle listener) noexcept {
  // The peer's address is not asked for. accept4 sets only close-on-exec, so PrepareStream adds
  // non-blocking mode and turns Nagle off; the socket is closed if that fails.
  const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  if (!detail::PrepareStream(c)) {
    ::close(c);
    return kNoSocket;
  }
  return c;
}

}  // namespace tamrix::platform
