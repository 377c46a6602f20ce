// Winsock first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>

#include "core/platform/ipv4_sockaddr.h"
#include "core/platform/socket_ops.h"

namespace tamrix::platform::detail {
namespace {
// WSAStartup runs when this is constructed; WSACleanup runs at destruction only if startup
// succeeded.
struct Winsock {
  bool ok = false;
  Winsock() noexcept {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok) ::WSACleanup();
  }
};
SOCKET S(Handle h) {
  return static_cast<SOCKET>(h);
}
}  // namespace

bool SocketsReady() noexcept {
  static Winsock winsock;  // started once, on first use, not at load
  return winsock.ok;
}

Handle OpenNonBlocking() noexcept {
  return OpenNonBlocking(AF_INET);
}

Handle OpenNonBlocking(int family) noexcept {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (!PrepareStream(static_cast<Handle>(s))) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

// Fails only when non-blocking mode cannot be set; a failure to turn off Nagle is ignored.
bool PrepareStream(Handle s) noexcept {
  u_long on = 1;
  if (::ioctlsocket(S(s), static_cast<long>(static_cast<unsigned long>(FIONBIO)), &on) != 0) {
    return false;
  }
  BOOL one = TRUE;
  ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return true;
}

// On a non-blocking socket a connect normally reports would-block. That counts as started, and the
// outcome is found later through a write wait and PendingError.
bool StartConnect(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept {
  const sockaddr_in sa = Ipv4(address, port);
  if (::connect(S(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  const int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

bool StartConnect(Handle s, const void* address, int length) noexcept {
  if (::connect(S(s), static_cast<const sockaddr*>(address), length) == 0) return true;
  const int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

// A negative time-out passes no timeval, so select waits without limit. For example, 2500 ms
// becomes 2 seconds and 500000 microseconds.
WaitResult PollOnce(Handle s, bool for_write, int timeout_ms) noexcept {
  // select() rather than WSAPoll: WSAPoll misses failed connects on some Windows versions.
  fd_set set, errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(S(s), &set);
  FD_SET(S(s), &errors);
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  // The socket is watched in the error set in both directions, so a failed connect also counts as
  // ready.
  const int rc = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors, ptv);
  if (rc == SOCKET_ERROR) return WaitResult::kError;
  if (rc == 0) return WaitResult::kTimeout;
  return WaitResult::kReady;  // a failed connect shows in the error set; SO_ERROR tells
}

// Returns the socket's pending error, 0 when there is none. If it cannot be read, the error of the
// failed query is returned instead.
int PendingError(Handle s) noexcept {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return ::WSAGetLastError();
  }
  return err;
}

namespace {
// What a failed send or receive means: try again later, or give up.
IoResult Failed() noexcept {
  return {::WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::kWouldBlock : IoStatus::kError};
}
}  // namespace

// A send that moves no bytes is reported as would-block rather than closed.
IoResult SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  const int n = ::send(S(s), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return Failed();
  return n > 0 ? IoResult{IoStatus::kMoved, static_cast<std::size_t>(n)}
               : IoResult{IoStatus::kWouldBlock};
}

// A receive of zero bytes is the peer's orderly close.
IoResult RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  const int n = ::recv(S(s), reinterpret_cast<char*>(data), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return Failed();
  return n > 0 ? IoResult{IoStatus::kMoved, static_cast<std::size_t>(n)}
               : IoResult{IoStatus::kClosed};
}

void ShutdownSend(Handle s) noexcept {
  ::shutdown(S(s), SD_SEND);
}

// Only a connected socket is shut down in both directions before it is released.
void ShutdownAndClose(Handle s, bool connected) noexcept {
  if (connected) ::shutdown(S(s), SD_BOTH);
  ::closesocket(S(s));
}

}  // namespace tamrix::platform::detail
