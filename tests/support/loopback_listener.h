// A one-connection TCP listener on 127.0.0.1 for tests that play a server's
// part in a thread, on the platform layer's listening side (link
// tamrix_platform_server). Every wait is bounded, so a test that goes wrong
// ends instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/deadline.h"
#include "core/platform/tcp_listener.h"

namespace tamrix::test {

class LoopbackListener {
 public:
  LoopbackListener() {
    const platform::server::Listening l = platform::server::Listen(0);
    listen_ = l.socket;
    port_ = l.port;
  }
  ~LoopbackListener() {
    CloseClient();
    if (listen_ != platform::server::kNoSocket) platform::server::Close(listen_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string port_text() const { return std::to_string(port_); }

  /// Waits at most `timeout_ms` for one client; each of its reads and sends
  /// then waits at most that long.
  bool Accept(int timeout_ms = 10000) {
    timeout_ms_ = timeout_ms;
    client_ = platform::server::Accept(listen_, platform::Deadline::In(timeout_ms));
    return client_ != platform::server::kNoSocket;
  }
  bool Send(const std::vector<std::uint8_t>& data) {
    const auto deadline = platform::Deadline::In(timeout_ms_);
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = platform::server::SendSome(client_, data.data() + done, data.size() - done);
      if (n.status == platform::IoStatus::kMoved) {
        done += n.bytes;
      } else if (n.status != platform::IoStatus::kWouldBlock ||
                 platform::server::WaitWritable(client_, deadline) !=
                     platform::WaitResult::kReady) {
        return false;
      }
    }
    return true;
  }
  bool Receive(std::uint8_t* out, std::size_t size) {
    const auto deadline = platform::Deadline::In(timeout_ms_);
    while (size > 0) {
      const auto n = platform::server::RecvSome(client_, out, size);
      if (n.status == platform::IoStatus::kMoved) {
        out += n.bytes;
        size -= n.bytes;
      } else if (n.status != platform::IoStatus::kWouldBlock ||
                 platform::server::WaitReadable(client_, deadline) !=
                     platform::WaitResult::kReady) {
        return false;
      }
    }
    return true;
  }
  /// Whether the client has sent something not yet read, waiting at most `within_ms`.
  bool Readable(int within_ms) {
    return platform::server::WaitReadable(client_, platform::Deadline::In(within_ms)) ==
           platform::WaitResult::kReady;
  }
  void CloseClient() {
    if (client_ != platform::server::kNoSocket) platform::server::Close(client_);
    client_ = platform::server::kNoSocket;
  }

 private:
  platform::server::Handle listen_ = platform::server::kNoSocket;
  platform::server::Handle client_ = platform::server::kNoSocket;
  std::uint16_t port_ = 0;
  int timeout_ms_ = 10000;
};

}  // namespace tamrix::test
