#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/platform/tcp_listener.h"

namespace tamrix::platform::server {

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
  if (::listen(s, 16) != 0) {
    error = "cannot listen";
    ::close(s);
    return kNoSocket;
  }
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return s;
}

Handle AcceptPending(Handle listener) noexcept {
  const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  if (!detail::PrepareStream(c)) {
    ::close(c);
    return kNoSocket;
  }
  return c;
}

}  // namespace tamrix::platform::server
