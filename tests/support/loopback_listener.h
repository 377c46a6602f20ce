// A one-connection TCP listener on 127.0.0.1 for tests that play a server's
// part in a thread (POSIX sockets or Winsock). Blocking, with receive
// time-outs so a test that goes wrong ends instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace tamrix::test {

class LoopbackListener {
 public:
#if defined(_WIN32)
  using Sock = SOCKET;
  static constexpr Sock kNone = INVALID_SOCKET;
  static void CloseSock(Sock s) { ::closesocket(s); }
  using Len = int;
  static constexpr int kSendFlags = 0;
#else
  using Len = std::size_t;
  using Sock = int;
  static constexpr Sock kNone = -1;
  static void CloseSock(Sock s) { ::close(s); }
  static constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is a failed send, not a signal
#endif

  LoopbackListener() {
#if defined(_WIN32)
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    CloseClient();
    if (listen_ != kNone) CloseSock(listen_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string port_text() const { return std::to_string(port_); }

  /// Accepts one client; its reads then wait at most `timeout_ms`.
  bool Accept(int timeout_ms = 10000) {
    client_ = ::accept(listen_, nullptr, nullptr);
    if (client_ == kNone) return false;
#if defined(_WIN32)
    DWORD t = static_cast<DWORD>(timeout_ms);
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
#else
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
#endif
    return true;
  }
  bool Send(const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::send(client_, reinterpret_cast<const char*>(data.data() + done),
                            static_cast<Len>(data.size() - done), kSendFlags);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Receive(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      const auto n = ::recv(client_, reinterpret_cast<char*>(out), static_cast<Len>(size), 0);
      if (n <= 0) return false;
      out += static_cast<std::size_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void CloseClient() {
    if (client_ != kNone) CloseSock(client_);
    client_ = kNone;
  }

 private:
  Sock listen_ = kNone;
  Sock client_ = kNone;
  unsigned short port_ = 0;
};

}  // namespace tamrix::test
