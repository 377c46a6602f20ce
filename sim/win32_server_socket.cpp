// Winsock first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include "sim/server_socket.h"

namespace tamrix::sim::net {
namespace {
SOCKET S(Handle h) {
  return static_cast<SOCKET>(h);
}

bool MakeNonBlocking(SOCKET s) noexcept {
  u_long on = 1;
  // Setting `on` to 1 turns non-blocking mode on; the function returns false when ioctlsocket
  // fails.
  return ::ioctlsocket(s, static_cast<long>(static_cast<unsigned long>(FIONBIO)), &on) == 0;
}

WaitResult WaitFor(Handle s, bool for_write, int timeout_ms) noexcept {
  // The socket also goes into the error set, so a failed operation ends the wait as ready.
  fd_set set, errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(S(s), &set);
  FD_SET(S(s), &errors);
  timeval tv{};
  // For example, 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores the first argument of select.
  const int rc = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors, &tv);
  if (rc == SOCKET_ERROR) return WaitResult::kError;
  return rc == 0 ? WaitResult::kTimeout : WaitResult::kReady;
}
}  // namespace

Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept {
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
  // The listener becomes non-blocking only after listen succeeds, and either failure reports
  // "cannot listen".
  if (::listen(s, 16) != 0 || !MakeNonBlocking(s)) {
    error = "cannot listen";
    ::closesocket(s);
    return kNoSocket;
  }
  // Winsock takes the address length as an int.
  int len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return static_cast<Handle>(s);
}

Handle AcceptPending(Handle listener) noexcept {
  const SOCKET c = ::accept(S(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  // The accepted socket is set non-blocking explicitly; if that fails it is closed and the
  // connection is dropped.
  if (!MakeNonBlocking(c)) {
    ::closesocket(c);
    return kNoSocket;
  }
  BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Handle>(c);
}

WaitResult WaitReadable(Handle s, int timeout_ms) noexcept {
  return WaitFor(s, false, timeout_ms);
}
WaitResult WaitWritable(Handle s, int timeout_ms) noexcept {
  return WaitFor(s, true, timeout_ms);
}

long SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  // The size is narrowed to int. No flag is needed, because Winsock raises no signal on a closed
  // peer.
  const int n = ::send(S(s), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return n;
  // Only WSAEWOULDBLOCK maps to -2; every other error gives -1.
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
}

long RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  const int n = ::recv(S(s), reinterpret_cast<char*>(data), static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
}

void CloseGracefully(Handle s) noexcept {
  ::shutdown(S(s), SD_SEND);
  ::closesocket(S(s));
}

void Close(Handle s) noexcept {
  ::closesocket(S(s));
}

}  // namespace tamrix::sim::net
