// Winsock first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include "core/platform/ipv4_sockaddr.h"
#include "core/platform/listen_ops.h"
#include "core/platform/tcp_listener.h"

namespace tamrix::platform {

// The socket comes back non-blocking with Nagle off, or kNoSocket if it cannot be made so.
detail::Handle detail::OpenListener() noexcept {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Windows' SO_REUSEADDR would let a second server steal the port; keep it exclusive.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (!PrepareStream(static_cast<Handle>(s))) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

bool detail::BindIpv4(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept {
  const sockaddr_in sa = Ipv4(address, port);
  return ::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// The backlog is 16 pending connections. After listening, the port is read back, so a bind to port
// 0 reports the port the system gave.
bool detail::StartListening(Handle s, std::uint16_t& bound_port) noexcept {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::listen(static_cast<SOCKET>(s), 16) != 0) return false;
  ::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return true;
}

// An accepted socket that cannot be made non-blocking is closed and reported as kNoSocket.
server::Handle server::AcceptPending(Handle listener) noexcept {
  const SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  if (!detail::PrepareStream(static_cast<Handle>(c))) {
    ::closesocket(c);
    return kNoSocket;
  }
  return static_cast<Handle>(c);
}

}  // namespace tamrix::platform
