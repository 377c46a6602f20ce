#include "core/mysql/client.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "core/mysql/rsa.h"
#include "core/platform/tcp_client.h"

namespace tamrix::mysql {
namespace {

using platform::Deadline;

constexpr std::string_view kNative = "mysql_native_password";
constexpr std::string_view kCachingSha2 = "caching_sha2_password";
constexpr std::uint16_t kMoreResults = 0x0008;

// The RSA step of the full caching_sha2_password login: MySQL uses keys of
// 2048 bits (4096 at most in practice) with the exponent 65537. A larger key
// would cost time that grows with the cube of its size, inside the host's step.
constexpr std::size_t kMaxRsaModulusOctets = 4096 / 8;
constexpr std::size_t kMaxRsaExponentOctets = 8;

/// The socket, with a small read buffer.
class TcpStream final : public ByteStream {
 public:
  platform::TcpClient client;

  bool Write(std::span<const std::uint8_t> data, int timeout_ms) override {
    if (client.SendAll(data.data(), data.size(), std::max(0, timeout_ms))) return true;
    timed_out_ = client.timed_out();
    return false;
  }
  bool Read(std::uint8_t* out, std::size_t size, int timeout_ms) override {
    const Deadline deadline = Deadline::In(std::max(0, timeout_ms));
    while (size > 0) {
      if (begin_ == end_) {
        const platform::RecvResult r =
            client.Receive(buffer_, sizeof buffer_, deadline.remaining_ms());
        if (r.status != platform::RecvStatus::kData) {
          timed_out_ = r.status == platform::RecvStatus::kTimeout;
          return false;
        }
        begin_ = 0;
        end_ = r.bytes;
      }
      const std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, buffer_ + begin_, n);
      begin_ += n;
      out += n;
      size -= n;
    }
    return true;
  }
  void Close() override { client.Close(); }
  bool timed_out() const noexcept override { return timed_out_; }

 private:
  std::uint8_t buffer_[16384];
  std::size_t begin_ = 0, end_ = 0;
  bool timed_out_ = false;
};

// The servers (host, port, user) that let this process's user in on the
// greeting's mysql_native_password without asking anything back. Only to
// those may statements follow the login response unasked: a server that asks
// back would read them as its answer, and the login would fail.
class DirectLogins {
 public:
  bool Known(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return keys_.count(key) != 0;
  }
  void Remember(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (keys_.size() >= 64) keys_.clear();  // a few servers in practice; never unbounded
    keys_.insert(key);
  }
  void Forget(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

DirectLogins& KnownDirectLogins() {
  static DirectLogins logins;
  return logins;
}

std::string LoginKey(const ConnectParams& p) {
  std::string key(p.host);
  key += '\n';
  key += p.port;
  key += '\n';
  key += p.user;
  return key;
}

// Frames a COM_QUERY after what `packets` holds; returns the sequence id its
// answer starts with. Every command starts a sequence of its own.
std::uint8_t AppendQuery(Bytes& packets, std::string_view sql) {
  Bytes command;
  command.reserve(sql.size() + 1);
  command.push_back(kComQuery);
  command.insert(command.end(), sql.begin(), sql.end());
  std::uint8_t sequence = 0;
  AppendPackets(packets, command, sequence);
  return sequence;
}

std::string Joined(std::span<const Statement> statements) {
  std::string joined;
  for (const Statement& s : statements) {
    if (!joined.empty()) joined += ';';
    joined += s.sql;
  }
  return joined;
}

}  // namespace

bool PacketChannel::Send(std::span<const std::uint8_t> payload, Deadline deadline) {
  Bytes framed;
  framed.reserve(payload.size() + 8);
  AppendPackets(framed, payload, sequence_);
  return SendFramed(framed, deadline);
}

bool PacketChannel::SendFramed(std::span<const std::uint8_t> packets, Deadline deadline) {
  if (deadline.expired() || !stream_.Write(packets, deadline.remaining_ms())) {
    error_ = "send failed or timed out";
    lost_ = true;
    timed_out_ = deadline.expired() || stream_.timed_out();
    return false;
  }
  return true;
}

bool PacketChannel::Receive(Bytes& payload, Deadline deadline) {
  payload.clear();
  lost_ = true;
  timed_out_ = false;
  std::uint8_t head[4];
  if (deadline.expired() || !stream_.Read(head, 4, deadline.remaining_ms())) {
    error_ = "no answer from the server in time, or the connection was closed";
    timed_out_ = deadline.expired() || stream_.timed_out();
    return false;
  }
  // A payload of 16 MiB or more would come in several chunks; nothing we ask
  // for is that large, so a chunk that long is refused before it is read.
  const std::size_t len = head[0] | (std::size_t{head[1]} << 8) | (std::size_t{head[2]} << 16);
  lost_ = false;  // from here on the stream works: what fails is what the server sent
  if (head[3] != sequence_) {
    error_ = "packet out of order";
    return false;
  }
  ++sequence_;
  if (len > kMaxPacket) {
    error_ = "packet too large";
    return false;
  }
  if (len == 0) {
    error_ = "empty packet from the server";
    return false;
  }
  payload.resize(len);
  if (deadline.expired() || !stream_.Read(payload.data(), len, deadline.remaining_ms())) {
    error_ = "no answer from the server in time, or the connection was closed";
    lost_ = true;
    timed_out_ = deadline.expired() || stream_.timed_out();
    return false;
  }
  return true;
}

std::string DescribeServerError(const ServerError& e) {
  std::string s = "ERROR " + std::to_string(e.code);
  if (!e.sql_state.empty()) s += " (" + e.sql_state + ")";
  s += ": " + e.message;
  return s;
}

Connection::Connection() noexcept = default;
Connection::~Connection() {
  Drop();
}

void Connection::Drop() noexcept {
  if (stream_) stream_->Close();
  channel_.reset();
  stream_.reset();
}

bool Connection::Fail(std::string text, Failure kind) {
  error_ = std::move(text);
  failure_ = kind;
  Drop();
  return false;
}

bool Connection::FailChannel() {
  Failure kind = Failure::kProtocol;
  if (channel_->lost()) kind = channel_->timed_out() ? Failure::kTimeout : Failure::kUnreachable;
  return Fail(channel_->error(), kind);
}

bool Connection::FailServer(const Bytes& packet) {
  ServerError e;
  if (!ParseError(packet, e)) return Fail("malformed error packet");
  server_error_code_ = e.code;
  return Fail(DescribeServerError(e), Failure::kServer);
}

bool Connection::Receive(Bytes& packet, Deadline deadline) {
  if (channel_->Receive(packet, deadline)) return true;
  return FailChannel();
}

bool Connection::Connect(const ConnectParams& params) {
  return ConnectThen(params, {});
}

void Connection::BeginLogin() {
  Drop();
  chain_with_login_ = false;
  asked_back_ = false;
  error_.clear();
  failure_ = Failure::kNone;
  server_error_code_ = 0;
}

bool Connection::ConnectThen(const ConnectParams& params, std::span<const Statement> chain) {
  BeginLogin();
  const Deadline login = Deadline::In(std::max(0, params.connect_timeout_ms));
  auto tcp = std::make_unique<TcpStream>();
  const auto tcp_connect =
      tcp->client.ConnectToHost(params.host, params.port, login.remaining_ms());
  if (!tcp_connect.connected()) {
    return Fail(std::string("cannot connect to ") + std::string(params.host) + ":" +
                    std::string(params.port) + ": " + tcp_connect.failure,
                tcp_connect.status == platform::ConnectStatus::kTimedOut ? Failure::kTimeout
                                                                         : Failure::kUnreachable);
  }
  ConnectParams rest = params;
  rest.connect_timeout_ms = login.remaining_ms();
  return LoginThen(std::move(tcp), rest, chain);
}

bool Connection::Login(std::unique_ptr<ByteStream> stream, const ConnectParams& params) {
  return LoginThen(std::move(stream), params, {});
}

bool Connection::LoginThen(std::unique_ptr<ByteStream> stream, const ConnectParams& params,
                           std::span<const Statement> chain) {
  BeginLogin();
  stream_ = std::move(stream);
  channel_ = std::make_unique<PacketChannel>(*stream_);
  const Deadline login = Deadline::In(std::max(0, params.connect_timeout_ms));
  read_timeout_ms_ = std::max(0, params.read_timeout_ms);

  Bytes packet;
  channel_->ResetSequence();
  if (!Receive(packet, login)) return false;
  if (IsErrPacket(packet)) return FailServer(packet);  // e.g. too many connections, host blocked
  if (!ParseGreeting(packet, greeting_)) return Fail("not a MySQL server greeting");
  const std::uint32_t needed = kClientProtocol41 | kClientSecureConnection;
  if ((greeting_.capabilities & needed) != needed) return Fail("server too old (no 4.1 protocol)");
  if (!(greeting_.capabilities & kClientConnectWithDb))
    return Fail("server cannot select a database at login");
  capabilities_ = (kClientWanted | (params.multi_statements ? kClientMultiStatements : 0)) &
                  greeting_.capabilities;
  status_ = greeting_.status;

  std::string_view plugin = greeting_.auth_plugin;
  if (plugin != kCachingSha2) plugin = kNative;  // anything else: the server will switch us
  const Bytes scramble = plugin == kNative
                             ? NativePasswordScramble(params.password, greeting_.nonce)
                             : CachingSha2Scramble(params.password, greeting_.nonce);
  const Bytes response =
      BuildLoginResponse(capabilities_, params.user, scramble, params.database, plugin);
  current_plugin_ = plugin;
  nonce_ = greeting_.nonce;
  const std::string key = LoginKey(params);
  const bool greeted_native = greeting_.auth_plugin == kNative;
  chain_with_login_ = !chain.empty() && greeted_native &&
                      (capabilities_ & kClientMultiStatements) != 0 &&
                      KnownDirectLogins().Known(key);
  if (chain_with_login_) {
    // The login response and the chain in one write: the server takes the
    // chain as its first command once it has let us in.
    Bytes packets;
    std::uint8_t sequence = channel_->sequence();
    AppendPackets(packets, response, sequence);
    channel_->ResetSequence(sequence);
    chain_reply_sequence_ = AppendQuery(packets, Joined(chain));
    if (!channel_->SendFramed(packets, login)) return FailChannel();
  } else if (!channel_->Send(response, login)) {
    return FailChannel();
  }
  const bool in = Authenticate(params.password, login);
  if (in && greeted_native && logged_in_directly_) {  // no switch: still on the greeting's method
    KnownDirectLogins().Remember(key);
  } else if (!in && (chain_with_login_ || failure_ == Failure::kServer)) {
    // The next login is plain, so that it shows why this one failed: a server
    // that refuses a login closes the connection with the chain unread, and
    // some systems then drop its error along with the connection.
    KnownDirectLogins().Forget(key);
  }
  return in;
}

bool Connection::SendPublicKeyAnswer(const Bytes& packet, std::string_view password,
                                     Deadline login) {
  const std::string_view pem(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
  const auto key = ParseRsaPublicKeyPem(pem);
  if (!key) return Fail("the server's public key cannot be read");
  if (key->modulus.size() > kMaxRsaModulusOctets || key->exponent.size() > kMaxRsaExponentOctets) {
    return Fail("the server's public key is larger than 4096 bits");
  }
  Bytes plain(password.begin(), password.end());
  plain.push_back(0);
  for (std::size_t i = 0; i < plain.size() && !nonce_.empty(); ++i)
    plain[i] ^= nonce_[i % nonce_.size()];
  const Bytes cipher = RsaOaepSha1Encrypt(*key, plain);
  std::fill(plain.begin(), plain.end(), 0);
  if (cipher.empty()) return Fail("cannot encrypt the password with the server's key");
  if (login.expired()) return Fail("login did not finish in time", Failure::kTimeout);
  if (!channel_->Send(cipher, login)) return FailChannel();
  return true;
}

bool Connection::Authenticate(std::string_view password, Deadline login) {
  Bytes packet;
  bool asked_for_key = false;
  bool key_used = false;  // one key exchange per login: a second would only cost time
  logged_in_directly_ = false;
  for (int round = 0; round < 8; ++round) {
    if (!Receive(packet, login)) return false;
    if (IsErrPacket(packet)) return FailServer(packet);
    if (IsOkPacket(packet)) {
      OkInfo ok;
      if (!ParseOk(packet, ok)) return Fail("malformed OK packet");
      status_ = ok.status;
      deadline_ = Deadline::In(read_timeout_ms_);  // for every statement from here on, together
      logged_in_directly_ = round == 0;
      return true;
    }
    if (chain_with_login_) {
      // It took the chain for its answer, so it never ran it.
      asked_back_ = true;
      return Fail("the server asked more of a login it let in directly before");
    }
    if (packet[0] == 0xFE) {  // AuthSwitchRequest: plugin name, then its nonce
      WireReader r(packet);
      r.Int(1);
      const std::string_view name = r.NulString();
      if (!r.ok()) return Fail("server asks for an old login method that is not supported");
      const std::string_view data = r.Rest();
      const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
      const auto nonce = StripNonce({p, data.size()});
      nonce_.assign(nonce.begin(), nonce.end());
      Bytes answer;
      if (name == kNative) {
        answer = NativePasswordScramble(password, nonce_);
      } else if (name == kCachingSha2) {
        answer = CachingSha2Scramble(password, nonce_);
      } else {
        // A plugin that needs more than a password hash (client_ed25519,
        // dialog, gssapi): the user's account must change, not the client.
        return Fail("login method " + std::string(name) + " is not supported: give the user " +
                    std::string(kNative) + " or " + std::string(kCachingSha2));
      }
      current_plugin_ = std::string(name);
      asked_for_key = false;
      if (!channel_->Send(answer, login)) return FailChannel();
      continue;
    }
    if (packet[0] == 0x01 && current_plugin_ == kCachingSha2) {  // AuthMoreData
      if (!asked_for_key && packet.size() == 2 && packet[1] == 0x03)
        continue;  // fast path: OK follows
      if (!asked_for_key && packet.size() == 2 && packet[1] == 0x04) {
        if (key_used) return Fail("the server asks for the password a second time");
        const std::uint8_t request = 0x02;  // "send me your public key"
        if (!channel_->Send({&request, 1}, login)) return FailChannel();
        asked_for_key = true;
        continue;
      }
      if (asked_for_key) {
        if (!SendPublicKeyAnswer(packet, password, login)) return false;
        asked_for_key = false;
        key_used = true;
        continue;
      }
    }
    return Fail("unexpected packet during login");
  }
  return Fail("login did not finish");
}

bool Connection::ReadResultSet(QueryResult& result, std::uint64_t count, const ResultLimits& limits,
                               RowSink* sink, std::size_t& bytes) {
  const bool deprecate_eof = (capabilities_ & kClientDeprecateEof) != 0;
  Bytes packet;
  auto next = [&]() {
    if (!Receive(packet, deadline_)) return false;
    bytes += packet.size();
    if (bytes > limits.max_bytes) return Fail("the server's answer is larger than expected");
    return true;
  };
  const auto columns = static_cast<std::size_t>(count);
  result.result = {};
  for (std::size_t i = 0; i < columns; ++i) {
    std::string name;
    if (!next()) return false;
    if (!ParseColumnName(packet, name)) return Fail("malformed column definition");
    result.result.columns.push_back(std::move(name));
  }
  if (!deprecate_eof) {
    if (!next()) return false;
    if (!IsEofPacket(packet)) return Fail("missing end of column definitions");
  }
  std::vector<std::optional<std::string>> row;
  for (std::size_t rows = 0;; ++rows) {
    if (!next()) return false;
    if (IsErrPacket(packet)) {
      result.server_error = ParseError(packet, result.error);
      if (!result.server_error) return Fail("malformed error packet");
      NoteServerError(result.error);
      return false;
    }
    if (IsEofPacket(packet)) {
      if (deprecate_eof) {
        if (!ParseOk(packet, result.info)) return Fail("malformed end of rows");
      } else {
        WireReader e(packet);
        e.Int(1);
        result.info.warnings = static_cast<std::uint16_t>(e.Int(2));
        result.info.status = static_cast<std::uint16_t>(e.Int(2));
      }
      return true;
    }
    if (rows >= limits.max_rows) return Fail("the server sent more rows than expected");
    if (!ParseTextRow(packet, columns, row)) return Fail("malformed row");
    if (sink != nullptr) {
      sink->Row(row);
    } else {
      result.result.rows.push_back(std::move(row));
      row = {};
    }
  }
}

void Connection::NoteServerError(const ServerError& e) {
  error_ = DescribeServerError(e);
  failure_ = Failure::kServer;
  server_error_code_ = e.code;
}

bool Connection::SendQuery(std::string_view sql, std::uint8_t& reply_sequence) {
  if (!stream_) {
    if (error_.empty()) error_ = "not connected";
    failure_ = Failure::kUnreachable;
    return false;
  }
  Bytes packets;
  packets.reserve(sql.size() + 5);
  reply_sequence = AppendQuery(packets, sql);
  if (!channel_->SendFramed(packets, deadline_)) {
    FailChannel();
    return false;
  }
  return true;
}

// Reads one result of an answer (an OK, a result set, or the error that ends
// the answer) into `result`; false when it failed or the server refused.
bool Connection::ReadOne(QueryResult& result, const Statement& statement, std::size_t& bytes) {
  Bytes packet;
  if (!Receive(packet, deadline_)) return false;
  bytes += packet.size();
  if (IsErrPacket(packet)) {
    result.server_error = ParseError(packet, result.error);
    if (!result.server_error) {
      Fail("malformed error packet");
    } else {
      NoteServerError(result.error);
    }
    return false;
  }
  if (IsOkPacket(packet)) {
    if (!ParseOk(packet, result.info)) return Fail("malformed OK packet");
  } else if (packet[0] == 0xFB) {
    return Fail("server asked for a local file");
  } else {
    WireReader r(packet);
    const auto count = r.LenencInt();
    if (!count || !r.ok() || r.remaining() != 0 || *count == 0 || *count > 4096) {
      return Fail("malformed result set header");
    }
    if (!ReadResultSet(result, *count, statement.limits, statement.sink, bytes)) return false;
  }
  status_ = result.info.status;
  return true;
}

void Connection::ReadResult(QueryResult& result, const Statement& statement,
                            std::uint8_t reply_sequence) {
  if (!stream_) return;  // the connection failed on an earlier statement
  channel_->ResetSequence(reply_sequence);
  std::size_t bytes = 0;
  for (int results = 1;; ++results) {  // more follow only while the server says so
    if (!ReadOne(result, statement, bytes)) return;
    if (!(result.info.status & kMoreResults)) break;
    if (results >= statement.limits.max_results) {
      Fail("the server sent more results than expected");
      return;
    }
  }
  result.ok = true;
}

QueryResult Connection::Query(std::string_view sql, const ResultLimits& limits, RowSink* sink) {
  QueryResult result;
  failure_ = Failure::kNone;
  server_error_code_ = 0;
  const Statement statement{sql, limits, sink};
  std::uint8_t reply_sequence = 0;
  if (SendQuery(sql, reply_sequence)) {
    ReadResult(result, statement, reply_sequence);
  }
  return result;
}

std::vector<QueryResult> Connection::QueryChain(std::span<const Statement> statements) {
  std::vector<QueryResult> results(statements.size());
  if (!(capabilities_ & kClientMultiStatements)) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      results[i] = Query(statements[i].sql, statements[i].limits, statements[i].sink);
      if (!results[i].ok) {
        for (std::size_t j = i + 1; j < statements.size(); ++j) results[j].not_run = true;
        break;
      }
    }
    return results;
  }
  failure_ = Failure::kNone;
  server_error_code_ = 0;
  if (statements.empty()) return results;
  std::uint8_t reply_sequence = 0;
  if (!SendQuery(Joined(statements), reply_sequence)) return results;
  ReadChain(results, statements, reply_sequence);
  return results;
}

void Connection::ReadChain(std::vector<QueryResult>& results, std::span<const Statement> statements,
                           std::uint8_t reply_sequence) {
  channel_->ResetSequence(reply_sequence);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    QueryResult& r = results[i];
    std::size_t bytes = 0;
    if (!ReadOne(r, statements[i], bytes)) {
      // The server stops at a refusal; a lost connection leaves the rest unknown.
      for (std::size_t j = i + 1; j < statements.size(); ++j) results[j].not_run = r.server_error;
      return;
    }
    const bool more = (r.info.status & kMoreResults) != 0;
    if (more != (i + 1 < statements.size())) {
      Fail("the server's results do not match the statements sent");
      return;
    }
    r.ok = true;
  }
}

std::vector<QueryResult> Connection::ConnectAndRun(const ConnectParams& params,
                                                   std::span<const Statement> chain) {
  return RunChain([&](std::span<const Statement> c) { return ConnectThen(params, c); }, chain);
}

std::vector<QueryResult> Connection::LoginAndRun(
    const std::function<std::unique_ptr<ByteStream>()>& open, const ConnectParams& params,
    std::span<const Statement> chain) {
  return RunChain(
      [&](std::span<const Statement> c) {
        std::unique_ptr<ByteStream> stream = open();
        if (stream) return LoginThen(std::move(stream), params, c);
        BeginLogin();
        return Fail("not connected", Failure::kUnreachable);
      },
      chain);
}

std::vector<QueryResult> Connection::RunChain(
    const std::function<bool(std::span<const Statement>)>& login,
    std::span<const Statement> chain) {
  std::vector<QueryResult> results(chain.size());
  if (login(chain)) {
    if (!chain_with_login_) return QueryChain(chain);
    ReadChain(results, chain, chain_reply_sequence_);
    return results;
  }
  if (asked_back_) {
    // The server changed how it lets this user in. The login failed on the
    // chain taken for an answer, so the chain never ran: the plain way now.
    if (login({})) return QueryChain(chain);
  }
  // Refused or not reached before the chain went out: it never ran. Sent
  // with the login and the answer lost: the server may have let us in and
  // run it.
  const bool unknown = chain_with_login_ && failure_ != Failure::kServer;
  for (QueryResult& r : results) r.not_run = !unknown;
  return results;
}

void Connection::Quit() noexcept {
  if (stream_ && channel_) {
    channel_->ResetSequence();
    const std::uint8_t quit = kComQuit;
    try {
      // Polite, but never worth more than a moment, nor past the connection's deadline.
      channel_->Send({&quit, 1}, Deadline::In(1000).Earlier(deadline_));
    } catch (...) {
    }
  }
  Drop();
}

}  // namespace tamrix::mysql
