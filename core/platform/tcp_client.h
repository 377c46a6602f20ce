// A small blocking-with-deadlines TCP client: to an IPv4 dotted quad, or to a
// host name or IPv6 address text through the system's resolver.
// Every wait is bounded by the caller's time-out; while an anti-freeze is held
// the waits dispatch the calling thread's window messages at short intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/deadline.h"
#include "core/platform/socket_result.h"

namespace tamrix::platform {

/// Outcome of one receive.
enum class RecvStatus {
  kData,     ///< at least one byte arrived
  kClosed,   ///< the peer closed the connection in order
  kTimeout,  ///< nothing arrived before the deadline
  kError,    ///< reset, or any other socket error
};

struct RecvResult {
  RecvStatus status;
  std::size_t bytes;  ///< bytes received when status is kData
};

/// Whether a client's waits let window messages through while an anti-freeze is held.
enum class Pumping {
  kWithAntiFreeze,  ///< every 20 ms while this plug-in's anti-freeze is held
  kNever,           ///< never: the caller dispatches messages itself where it wants them
};

/// Outcome of a connection attempt.
enum class ConnectStatus {
  kConnected,
  kTimedOut,  ///< the time-out ended the look-up or the connection
  kFailed,    ///< a bad address or port, refused, unreachable, or no socket
};

struct ConnectResult {
  ConnectStatus status = ConnectStatus::kFailed;
  /// What failed, for messages shown to the user; empty when connected.
  const char* failure = "";
  bool connected() const noexcept { return status == ConnectStatus::kConnected; }
};

class TcpClient {
 public:
  explicit TcpClient(Pumping pumping = Pumping::kWithAntiFreeze) noexcept : pumping_(pumping) {}
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  /// Creates a socket and starts a non-blocking connection attempt to `host`
  /// (dotted quad, four numbers 0 to 255) and `port` (1 to 65535, decimal text).
  /// False when the texts do not form a usable address or the attempt failed at once.
  bool StartConnect(std::string_view host, std::string_view port) noexcept;

  /// True when, within `timeout_ms`, the connection is established, writable and
  /// no error is flagged on it. Negative waits without limit; 0 checks once.
  /// A client without a socket is never ready.
  bool WaitWritable(int timeout_ms) noexcept;

  /// Connects to `host` given as a dotted quad or as a name, which the
  /// system's resolver looks up (IPv4 and IPv6); each address it gives is
  /// tried in turn. The look-up and the connection together take at most
  /// `timeout_ms`.
  ConnectResult ConnectToHost(std::string_view host, std::string_view port,
                              int timeout_ms) noexcept;

  /// StartConnect and WaitWritable together.
  ConnectResult Connect(std::string_view host, std::string_view port, int timeout_ms) noexcept;

  /// Sends all of `data`, waiting at most `timeout_ms` in all (negative: no limit).
  bool SendAll(const std::uint8_t* data, std::size_t size, int timeout_ms) noexcept;

  /// Waits at most `timeout_ms` (negative: no limit, 0: check once) for data,
  /// then receives once, at most `capacity` bytes.
  RecvResult Receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) noexcept;
  /// The same, waiting until `deadline` (an expired one checks once).
  RecvResult Receive(std::uint8_t* buffer, std::size_t capacity, Deadline deadline) noexcept;

  /// Shuts the connection down in both directions when connected, then releases the socket.
  void Close() noexcept;

  /// Text of the last failure, for messages shown to the user.
  const char* last_error() const noexcept { return last_error_; }
  /// Whether the last failure was a wait that ran out of time (the look-up,
  /// the connection, a send or a receive), rather than a refusal, a close or
  /// an error of the socket.
  bool timed_out() const noexcept { return last_timed_out_; }

 private:
  enum class WaitFor { kRead, kWrite };
  WaitResult Wait(WaitFor what, Deadline deadline) noexcept;
  void SetError(const char* text, bool timed_out = false) noexcept {
    last_error_ = text;
    last_timed_out_ = timed_out;
  }
  /// The result of a failed attempt, with its text kept as the last failure.
  ConnectResult Failed(const char* text, bool timed_out = false) noexcept;

  using Handle = std::intptr_t;
  static constexpr Handle kNoSocket = -1;
  Pumping pumping_;
  Handle socket_ = kNoSocket;
  bool connected_ = false;
  const char* last_error_ = "";
  bool last_timed_out_ = false;
};

/// Parses a dotted quad strictly: four decimal numbers 0 to 255, nothing else.
bool ParseIPv4(std::string_view text, std::uint8_t out[4]) noexcept;
/// Parses a port: decimal digits only, 1 to 65535.
bool ParsePort(std::string_view text, std::uint16_t& out) noexcept;

}  // namespace tamrix::platform
