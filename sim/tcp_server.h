// A small loopback TCP server for the device simulators: one thread accepts,
// one thread per connection runs the device's behaviour.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/platform/tcp_listener.h"

namespace tamrix::sim {

namespace net = platform::server;

/// One accepted connection, as seen by the device behaviour running on its thread.
/// Every wait here ends early when the server is asked to stop.
class Session {
 public:
  Session(net::Handle socket, const std::atomic<bool>& stopping) noexcept
      : socket_(socket), stopping_(stopping) {}

  /// Sends all bytes. False when the peer is gone or the server is stopping.
  bool Send(const std::uint8_t* data, std::size_t size) noexcept;
  bool Send(std::string_view text) noexcept {
    return Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  /// Waits for data and receives at most `capacity` bytes: kMoved with the
  /// count, kClosed when the peer closed, kError on an error or when the
  /// server is stopping (never kWouldBlock).
  platform::IoResult Receive(std::uint8_t* buffer, std::size_t capacity) noexcept;

  /// Waits `ms` milliseconds, reading and dropping whatever the peer sends.
  /// False when the peer closed or the server is stopping before that.
  bool Pause(int ms) noexcept;

  /// Waits, dropping input, until the peer closes or the server is stopping.
  void WaitForPeerClose() noexcept;

  bool stopping() const noexcept { return stopping_.load(); }

 private:
  net::Handle socket_;
  const std::atomic<bool>& stopping_;
};

/// Listens on 127.0.0.1 and runs `handler` once per accepted connection, each on
/// its own thread; the connection is closed in order when the handler returns.
/// Whether a server listens, and why not.
struct StartResult {
  bool started = false;
  std::string failure;  ///< empty when started
  explicit operator bool() const noexcept { return started; }
};

class TcpServer {
 public:
  using Handler = std::function<void(Session&)>;

  explicit TcpServer(Handler handler) : handler_(std::move(handler)) {}
  ~TcpServer() { Stop(); }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  /// Binds 127.0.0.1:`port` (0 = a free port) and starts accepting. Returns once
  /// the socket listens, so a client may connect at once; otherwise says why
  /// (the port cannot be bound, or the server already runs).
  StartResult Start(std::uint16_t port);

  /// Stops accepting, ends every connection and joins all threads. Connections
  /// that completed their handshake before the call are still counted.
  void Stop();

  /// The bound port; 0 before Start.
  std::uint16_t port() const noexcept { return port_; }
  bool running() const noexcept { return running_; }
  /// Connections accepted since Start.
  int connections() const noexcept { return connections_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void AcceptLoop();
  void Serve(net::Handle socket);
  void ReapFinished(bool all);

  Handler handler_;
  net::Handle listener_ = net::kNoSocket;
  std::uint16_t port_ = 0;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
};

/// What every device simulator offers: a loopback server it starts and stops,
/// and the connection count. A derived simulator stops the server in its own
/// destructor, because the handler uses the derived simulator's members.
class Simulator {
 public:
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// Binds 127.0.0.1:`port` (0 = a free port) and serves on a thread of its own.
  /// Returns once listening; otherwise says why it could not bind.
  StartResult Start(std::uint16_t port = 0) { return server_.Start(port); }
  /// Ends every connection and the accept loop; counters keep their values.
  void Stop() { server_.Stop(); }

  std::uint16_t port() const noexcept { return server_.port(); }
  /// Connections accepted (after Stop(): every one that completed its handshake).
  int connections() const noexcept { return server_.connections(); }

 protected:
  explicit Simulator(TcpServer::Handler handler) : server_(std::move(handler)) {}
  ~Simulator() = default;

 private:
  TcpServer server_;
};

/// A simulator's mode as named on the command line.
template <class Mode>
struct ModeName {
  std::string_view name;
  Mode mode;
};

/// Looks `name` up in `names`; false, leaving `mode` alone, when it is not there.
template <class Mode, std::size_t N>
bool ParseModeName(const ModeName<Mode> (&names)[N], std::string_view name, Mode& mode) {
  for (const ModeName<Mode>& m : names) {
    if (m.name == name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

}  // namespace tamrix::sim
