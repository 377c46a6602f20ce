// A MySQL/MariaDB client connection: login (mysql_native_password and
// caching_sha2_password, the latter's full path without TLS through RSA-OAEP),
// COM_QUERY with OK/ERR/text result sets, COM_QUIT. Every wait is bounded:
// the login by the connect time-out as a whole, each later read by the read
// time-out. The password is used only during Connect and appears in no message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mysql/wire.h"

namespace tamrix::mysql {

/// An exact-length byte transport with deadlines (a TCP socket in use; memory in tests).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Sends all of `data` within `timeout_ms`.
  virtual bool Write(std::span<const std::uint8_t> data, int timeout_ms) = 0;
  /// Reads exactly `size` octets within `timeout_ms`.
  virtual bool Read(std::uint8_t* out, std::size_t size, int timeout_ms) = 0;
  virtual void Close() {}
};

/// Packets of one command exchange: sequence ids and the 16 MiB split and join.
class PacketChannel {
 public:
  explicit PacketChannel(ByteStream& stream) noexcept : stream_(stream) {}
  /// Starts a new command: the next packet sent has sequence id 0.
  void ResetSequence() noexcept { sequence_ = 0; }
  bool Send(std::span<const std::uint8_t> payload, int timeout_ms);
  /// Reads one logical packet (joining 0xFFFFFF-long chunks); false on a time-out,
  /// a closed stream, a sequence id out of order or a packet above `kMaxJoined`.
  bool Receive(Bytes& payload, int timeout_ms);
  const char* error() const noexcept { return error_; }
  static constexpr std::size_t kMaxJoined = 64u << 20;

 private:
  ByteStream& stream_;
  std::uint8_t sequence_ = 0;
  const char* error_ = "";
};

struct ConnectParams {
  std::string_view host;  ///< dotted quad, or "localhost"
  std::string_view port;  ///< decimal text
  std::string_view user;
  std::string_view password;
  std::string_view database;
  int connect_timeout_ms = 15000;
  int read_timeout_ms = 15000;
};

/// Result of one statement.
struct QueryResult {
  bool ok = false;        ///< the server ran it (OK packet or a complete result set)
  OkInfo info;            ///< of the final OK (affected rows, insert id, status)
  ResultSet result;       ///< rows of a SELECT/SHOW; empty otherwise
  ServerError error;      ///< when the server refused it
  bool server_error = false;  ///< false with !ok: the connection failed
};

class Connection {
 public:
  Connection() noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Connects and logs in; false with error() telling why.
  bool Connect(const ConnectParams& params);
  /// For tests: logs in over an already connected stream.
  bool Login(std::unique_ptr<ByteStream> stream, const ConnectParams& params);
  /// Runs one statement. After a failure of the connection itself the
  /// connection is closed and every later query fails.
  QueryResult Query(std::string_view sql);
  /// COM_QUIT, then closes. Safe to call at any time.
  void Quit() noexcept;

  bool connected() const noexcept { return stream_ != nullptr; }
  bool no_backslash_escapes() const noexcept { return (status_ & kStatusNoBackslashEscapes) != 0; }
  std::uint32_t capabilities() const noexcept { return capabilities_; }
  const Greeting& greeting() const noexcept { return greeting_; }
  /// Text of the last failure; never holds the password.
  const std::string& error() const noexcept { return error_; }

 private:
  bool Fail(std::string text);
  bool FailServer(const Bytes& packet);
  bool Authenticate(std::string_view password, int64_t deadline_ms);
  int Left(int64_t deadline_ms) const;
  void Drop() noexcept;

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<PacketChannel> channel_;
  Greeting greeting_;
  std::uint32_t capabilities_ = 0;
  std::uint16_t status_ = 0;
  int read_timeout_ms_ = 15000;
  std::string current_plugin_;
  Bytes nonce_;
  std::string error_;
};

/// Formats a server error as "ERROR code (state): message".
std::string DescribeServerError(const ServerError& e);

}  // namespace tamrix::mysql
