// A MySQL/MariaDB client connection: login (mysql_native_password and
// caching_sha2_password, the latter's full path without TLS through RSA-OAEP),
// COM_QUERY with OK/ERR/text result sets, COM_QUIT. The server is not trusted:
// every packet is length-checked before it is read, packets and results are
// bounded, and one deadline bounds the whole life of a connection: the login
// by the connect time-out, everything after it by the read time-out, so a
// connection never lasts longer than the two together, whatever the server
// sends. The password is used only during Connect and appears in no message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mysql/wire.h"
#include "core/platform/deadline.h"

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
  /// After a failed Write or Read: whether its time ran out (rather than the
  /// stream being closed or reset).
  virtual bool timed_out() const noexcept { return false; }
};

/// Packets of one command exchange: sequence ids, the 16 MiB split when sending.
class PacketChannel {
 public:
  explicit PacketChannel(ByteStream& stream) noexcept : stream_(stream) {}
  /// Starts a new exchange: the next packet sent or received has sequence id `next`
  /// (0 for a command; for its answer, the number of packets the command took).
  void ResetSequence(std::uint8_t next = 0) noexcept { sequence_ = next; }
  std::uint8_t sequence() const noexcept { return sequence_; }
  bool Send(std::span<const std::uint8_t> payload, platform::Deadline deadline);
  /// Sends packets framed already (AppendPackets), in one write.
  bool SendFramed(std::span<const std::uint8_t> packets, platform::Deadline deadline);
  /// Reads one packet; false on a time-out, a closed stream, a sequence id out
  /// of order, an empty packet (every answer of a server carries at least its
  /// header octet) or a packet above `kMaxPacket`.
  bool Receive(Bytes& payload, platform::Deadline deadline);
  const char* error() const noexcept { return error_; }
  /// True when the last failure was the stream's (time-out, closed, reset),
  /// false when the server sent something malformed.
  bool lost() const noexcept { return lost_; }
  /// True when the stream was lost because the deadline passed.
  bool timed_out() const noexcept { return timed_out_; }
  /// Nothing we ask for comes back larger than a few KiB (a public key, an
  /// error text, a table name); 1 MiB leaves room and keeps a hostile server
  /// from making us allocate much.
  static constexpr std::size_t kMaxPacket = 1u << 20;

 private:
  ByteStream& stream_;
  std::uint8_t sequence_ = 0;
  const char* error_ = "";
  bool lost_ = false;
  bool timed_out_ = false;
};

/// What kind of failure ended the last call of a connection.
enum class Failure {
  kNone,
  kUnreachable,  ///< no connection (refused, no such host), or it was closed or reset
  kTimeout,      ///< the host look-up, the TCP connect or the server did not answer in time
  kServer,       ///< the server answered with an error: see server_error_code()
  kProtocol,     ///< the server sent something we cannot take, or asks what we cannot do
};

/// Whether the connection is gone without an answer (not reached, closed,
/// reset or silent): a statement sent before may or may not have run.
inline bool ConnectionFailed(Failure f) noexcept {
  return f == Failure::kUnreachable || f == Failure::kTimeout;
}

struct ConnectParams {
  std::string_view host;  ///< dotted quad or host name (IPv4 or IPv6)
  std::string_view port;  ///< decimal text
  std::string_view user;
  std::string_view password;
  std::string_view database;
  int connect_timeout_ms = 15000;  ///< the TCP connection and the login, together
  int read_timeout_ms = 15000;     ///< every statement after the login, together
  /// Lets QueryChain send its statements as one query (when the server can).
  bool multi_statements = false;
};

/// How much a statement may send back before the client gives up on it and
/// fails the statement (and closes the connection, which is then out of step).
struct ResultLimits {
  std::size_t max_rows = 10000;
  std::size_t max_bytes = 16u << 20;  ///< of all the statement's packets together
  int max_results = 4;                ///< results chained with "more results exist"
};

/// Takes the rows of a result one at a time, so a long result need not be kept.
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// One row: a NULL cell is nullopt, apart from the empty text.
  virtual void Row(std::span<const std::optional<std::string>> cells) = 0;
};

/// One statement of several that go out together.
struct Statement {
  std::string_view sql;
  ResultLimits limits = {};
  RowSink* sink = nullptr;  ///< takes the rows when given, else the result keeps them
};

/// Result of one statement.
struct QueryResult {
  bool ok = false;            ///< the server ran it (OK packet or a complete result set)
  OkInfo info;                ///< of the final OK (affected rows, insert id, status)
  ResultSet result;           ///< rows of a SELECT/SHOW (not kept when a RowSink takes them)
  ServerError error;          ///< when the server refused it
  bool server_error = false;  ///< false with !ok: the connection failed
  /// In a chain, after a statement the server refused: never run.
  bool not_run = false;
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
  /// Runs one statement within the connection's deadline. Rows go to `sink`
  /// when given, else into the result. After a failure of the connection itself
  /// (or a result beyond `limits`) the connection is closed and every later query fails.
  QueryResult Query(std::string_view sql, const ResultLimits& limits = {}, RowSink* sink = nullptr);
  /// Runs the statements in order in one round trip, stopping at the first
  /// that fails: a statement runs only when every earlier one succeeded, as
  /// if each waited for the one before. Each must give one result (no CALL).
  /// After a refusal the later results are `not_run`; after a failure of the
  /// connection their fate is unknown. Without multi_statements (or on a
  /// server that has none) they go one query at a time, to the same effect.
  std::vector<QueryResult> QueryChain(std::span<const Statement> statements);
  /// Connects, logs in and runs `chain` as QueryChain does. Where an earlier
  /// login of this process showed that the server lets this user in on the
  /// greeting's mysql_native_password without asking anything back, the chain
  /// goes out with the login response: a round trip fewer. The chain's text
  /// must therefore not depend on the session (its quoting mode). When the
  /// login fails, connected() is false and each result is `not_run`, unless
  /// the chain went out and the login's answer was lost: then its fate is
  /// unknown, as after a lost connection in QueryChain.
  std::vector<QueryResult> ConnectAndRun(const ConnectParams& params,
                                         std::span<const Statement> chain);
  /// For tests: ConnectAndRun over streams connected already, one per login
  /// (`open` gives each; nullptr when there is none).
  std::vector<QueryResult> LoginAndRun(const std::function<std::unique_ptr<ByteStream>()>& open,
                                       const ConnectParams& params,
                                       std::span<const Statement> chain);
  /// Whether the last ConnectAndRun sent its chain with the login.
  bool chain_went_with_login() const noexcept { return chain_with_login_; }
  /// Makes a refusal seen earlier this connection's failure again, for a
  /// caller that ran other statements since and reports the first.
  void NoteRefusal(const ServerError& e) { NoteServerError(e); }
  /// COM_QUIT, then closes. Safe to call at any time.
  void Quit() noexcept;

  bool connected() const noexcept { return stream_ != nullptr; }
  bool no_backslash_escapes() const noexcept { return (status_ & kStatusNoBackslashEscapes) != 0; }
  std::uint32_t capabilities() const noexcept { return capabilities_; }
  /// Text of the last failure; never holds the password.
  const std::string& error() const noexcept { return error_; }
  Failure failure() const noexcept { return failure_; }
  /// Milliseconds left for the statements of this connection.
  int remaining_ms() const noexcept { return deadline_.remaining_ms(); }
  /// The server's error number when failure() is kServer (1045 access denied, ...).
  std::uint16_t server_error_code() const noexcept { return server_error_code_; }

 private:
  bool Fail(std::string text, Failure kind = Failure::kProtocol);
  bool FailChannel();
  bool FailServer(const Bytes& packet);
  void NoteServerError(const ServerError& e);
  void BeginLogin();  ///< drops any connection and clears the last call's outcome
  bool LoginThen(std::unique_ptr<ByteStream> stream, const ConnectParams& params,
                 std::span<const Statement> chain);
  bool ConnectThen(const ConnectParams& params, std::span<const Statement> chain);
  /// ConnectAndRun with `login` connecting and logging in, the chain sent with it when it can.
  std::vector<QueryResult> RunChain(const std::function<bool(std::span<const Statement>)>& login,
                                    std::span<const Statement> chain);
  bool Authenticate(std::string_view password, platform::Deadline login);
  bool SendPublicKeyAnswer(const Bytes& packet, std::string_view password,
                           platform::Deadline login);
  bool SendQuery(std::string_view sql, std::uint8_t& reply_sequence);
  void ReadResult(QueryResult& result, const Statement& statement, std::uint8_t reply_sequence);
  void ReadChain(std::vector<QueryResult>& results, std::span<const Statement> statements,
                 std::uint8_t reply_sequence);
  bool ReadOne(QueryResult& result, const Statement& statement, std::size_t& bytes);
  bool ReadResultSet(QueryResult& result, std::uint64_t columns, const ResultLimits& limits,
                     RowSink* sink, std::size_t& bytes);
  bool Receive(Bytes& packet, platform::Deadline deadline);
  void Drop() noexcept;

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<PacketChannel> channel_;
  Greeting greeting_;
  std::uint32_t capabilities_ = 0;
  std::uint16_t status_ = 0;
  int read_timeout_ms_ = 15000;
  platform::Deadline deadline_ = platform::Deadline::In(0);  ///< of every statement after the login
  std::string current_plugin_;
  Bytes nonce_;
  std::string error_;
  Failure failure_ = Failure::kNone;
  std::uint16_t server_error_code_ = 0;
  bool chain_with_login_ = false;  ///< a chain followed this login's response
  std::uint8_t chain_reply_sequence_ = 0;
  bool asked_back_ = false;          ///< the server asked something of a login a chain followed
  bool logged_in_directly_ = false;  ///< the OK answered the login response itself
};

/// Says goodbye to the server (COM_QUIT) and closes the connection when it
/// leaves the scope, on every path.
class QuitOnExit {
 public:
  explicit QuitOnExit(Connection& c) noexcept : c_(c) {}
  ~QuitOnExit() { c_.Quit(); }
  QuitOnExit(const QuitOnExit&) = delete;
  QuitOnExit& operator=(const QuitOnExit&) = delete;

 private:
  Connection& c_;
};

/// Formats a server error as "ERROR code (state): message".
std::string DescribeServerError(const ServerError& e);

}  // namespace tamrix::mysql
