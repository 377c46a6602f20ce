// Winsock first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include "core/platform/tcp_listener.h"

namespace tamrix::platform::server {

Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept {
  if (!detail::SocketsReady()) {
    error = "socket library not available";
    return kNoSocket;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = "cannot create socket";
    return kNoSocket;
  }
  // Windows' SO_REUSEADDR would let a second server steal the port; keep it exclusive.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = "cannot bind 127.0.0.1 to that port";
    ::closesocket(s);
    return kNoSocket;
  }
  if (::listen(s, 16) != 0 || !detail::PrepareStream(static_cast<Handle>(s))) {
    error = "cannot listen";
    ::closesocket(s);
    return kNoSocket;
  }
  int len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return static_cast<Handle>(s);
}

Handle AcceptPending(Handle listener) noexcept {
  const SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  if (!detail::PrepareStream(static_cast<Handle>(c))) {
    ::closesocket(c);
    return kNoSocket;
  }
  return static_cast<Handle>(c);
}

}  // namespace tamrix::platform::server
