#include "core/mysql/client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/mysql/rsa.h"
#include "core/platform/tcp_client.h"

namespace tamrix::mysql {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kNative = "mysql_native_password";
constexpr std::string_view kCachingSha2 = "caching_sha2_password";

/// The socket, with a small read buffer.
class TcpStream final : public ByteStream {
 public:
  platform::TcpClient client;

  bool Write(std::span<const std::uint8_t> data, int timeout_ms) override {
    return client.SendAll(data.data(), data.size(), timeout_ms);
  }
  bool Read(std::uint8_t* out, std::size_t size, int timeout_ms) override {
    const std::int64_t deadline = NowMs() + std::max(0, timeout_ms);
    while (size > 0) {
      if (begin_ == end_) {
        const int left = static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
        const platform::RecvResult r = client.Receive(buffer_, sizeof buffer_, left);
        if (r.status != platform::RecvStatus::kData) return false;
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

 private:
  std::uint8_t buffer_[16384];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace

bool PacketChannel::Send(std::span<const std::uint8_t> payload, int timeout_ms) {
  Bytes framed;
  framed.reserve(payload.size() + 8);
  AppendPackets(framed, payload, sequence_);
  if (!stream_.Write(framed, timeout_ms)) {
    error_ = "send failed or timed out";
    return false;
  }
  return true;
}

bool PacketChannel::Receive(Bytes& payload, int timeout_ms) {
  payload.clear();
  const std::int64_t deadline = NowMs() + std::max(0, timeout_ms);
  for (;;) {
    std::uint8_t head[4];
    const int left = static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
    if (!stream_.Read(head, 4, left)) {
      error_ = "no answer from the server in time, or the connection was closed";
      return false;
    }
    const std::size_t len = head[0] | (std::size_t{head[1]} << 8) | (std::size_t{head[2]} << 16);
    if (head[3] != sequence_) {
      error_ = "packet out of order";
      return false;
    }
    ++sequence_;
    if (payload.size() + len > kMaxJoined) {
      error_ = "packet too large";
      return false;
    }
    const std::size_t at = payload.size();
    payload.resize(at + len);
    const int left2 = static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
    if (len != 0 && !stream_.Read(payload.data() + at, len, left2)) {
      error_ = "no answer from the server in time, or the connection was closed";
      return false;
    }
    if (len < kMaxPacketPayload) return true;
  }
}

std::string DescribeServerError(const ServerError& e) {
  std::string s = "ERROR " + std::to_string(e.code);
  if (!e.sql_state.empty()) s += " (" + e.sql_state + ")";
  s += ": " + e.message;
  return s;
}

Connection::Connection() noexcept = default;
Connection::~Connection() { Drop(); }

void Connection::Drop() noexcept {
  if (stream_) stream_->Close();
  channel_.reset();
  stream_.reset();
}

bool Connection::Fail(std::string text) {
  error_ = std::move(text);
  Drop();
  return false;
}

bool Connection::FailServer(const Bytes& packet) {
  ServerError e;
  if (!ParseError(packet, e)) return Fail("malformed error packet");
  return Fail(DescribeServerError(e));
}

int Connection::Left(int64_t deadline_ms) const {
  return static_cast<int>(std::max<std::int64_t>(0, deadline_ms - NowMs()));
}

bool Connection::Connect(const ConnectParams& params) {
  Drop();
  error_.clear();
  const std::int64_t start = NowMs();
  std::string_view host = params.host;
  if (host == "localhost") host = "127.0.0.1";
  auto tcp = std::make_unique<TcpStream>();
  const char* why = "";
  if (!tcp->client.Connect(host, params.port, params.connect_timeout_ms, &why)) {
    return Fail(std::string("cannot connect to ") + std::string(params.host) + ": " + why);
  }
  ConnectParams rest = params;
  rest.connect_timeout_ms = static_cast<int>(
      std::max<std::int64_t>(0, start + params.connect_timeout_ms - NowMs()));
  return Login(std::move(tcp), rest);
}

bool Connection::Login(std::unique_ptr<ByteStream> stream, const ConnectParams& params) {
  Drop();
  error_.clear();
  stream_ = std::move(stream);
  channel_ = std::make_unique<PacketChannel>(*stream_);
  read_timeout_ms_ = params.read_timeout_ms;
  const std::int64_t deadline = NowMs() + params.connect_timeout_ms;

  Bytes packet;
  channel_->ResetSequence();
  if (!channel_->Receive(packet, Left(deadline))) return Fail(channel_->error());
  if (IsErrPacket(packet)) return FailServer(packet);  // e.g. too many connections, host blocked
  if (!ParseGreeting(packet, greeting_)) return Fail("not a MySQL server greeting");
  const std::uint32_t needed = kClientProtocol41 | kClientSecureConnection;
  if ((greeting_.capabilities & needed) != needed) return Fail("server too old (no 4.1 protocol)");
  if (!(greeting_.capabilities & kClientConnectWithDb)) return Fail("server cannot select a database at login");
  capabilities_ = kClientWanted & greeting_.capabilities;
  status_ = greeting_.status;

  std::string_view plugin = greeting_.auth_plugin;
  if (plugin != kCachingSha2) plugin = kNative;  // anything else: the server will switch us
  const Bytes scramble = plugin == kNative ? NativePasswordScramble(params.password, greeting_.nonce)
                                           : CachingSha2Scramble(params.password, greeting_.nonce);
  const Bytes response =
      BuildLoginResponse(capabilities_, params.user, scramble, params.database, plugin);
  if (!channel_->Send(response, Left(deadline))) return Fail(channel_->error());
  current_plugin_ = plugin;
  nonce_ = greeting_.nonce;
  return Authenticate(params.password, deadline);
}

bool Connection::Authenticate(std::string_view password, int64_t deadline) {
  Bytes packet;
  bool asked_for_key = false;
  for (int round = 0; round < 8; ++round) {
    if (!channel_->Receive(packet, Left(deadline))) return Fail(channel_->error());
    if (IsErrPacket(packet)) return FailServer(packet);
    if (IsOkPacket(packet)) {
      OkInfo ok;
      if (!ParseOk(packet, ok)) return Fail("malformed OK packet");
      status_ = ok.status;
      return true;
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
        return Fail("login method " + std::string(name) + " is not supported");
      }
      current_plugin_ = std::string(name);
      asked_for_key = false;
      if (!channel_->Send(answer, Left(deadline))) return Fail(channel_->error());
      continue;
    }
    if (packet[0] == 0x01 && current_plugin_ == kCachingSha2) {  // AuthMoreData
      if (!asked_for_key && packet.size() == 2 && packet[1] == 0x03) continue;  // fast path: OK follows
      if (!asked_for_key && packet.size() == 2 && packet[1] == 0x04) {
        const std::uint8_t request = 0x02;  // "send me your public key"
        if (!channel_->Send({&request, 1}, Left(deadline))) return Fail(channel_->error());
        asked_for_key = true;
        continue;
      }
      if (asked_for_key) {
        const std::string_view pem(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
        const auto key = ParseRsaPublicKeyPem(pem);
        if (!key) return Fail("the server's public key cannot be read");
        Bytes plain(password.begin(), password.end());
        plain.push_back(0);
        for (std::size_t i = 0; i < plain.size() && !nonce_.empty(); ++i) plain[i] ^= nonce_[i % nonce_.size()];
        const Bytes cipher = RsaOaepSha1Encrypt(*key, plain);
        std::fill(plain.begin(), plain.end(), 0);
        if (cipher.empty()) return Fail("cannot encrypt the password with the server's key");
        if (!channel_->Send(cipher, Left(deadline))) return Fail(channel_->error());
        asked_for_key = false;
        continue;
      }
    }
    return Fail("unexpected packet during login");
  }
  return Fail("login did not finish");
}

QueryResult Connection::Query(std::string_view sql) {
  QueryResult result;
  if (!stream_) {
    if (error_.empty()) error_ = "not connected";
    return result;
  }
  Bytes command;
  command.reserve(sql.size() + 1);
  command.push_back(kComQuery);
  command.insert(command.end(), sql.begin(), sql.end());
  channel_->ResetSequence();
  if (!channel_->Send(command, read_timeout_ms_)) {
    Fail(channel_->error());
    return result;
  }
  const bool deprecate_eof = (capabilities_ & kClientDeprecateEof) != 0;
  Bytes packet;
  for (;;) {  // one pass per result; more follow only while the server says so
    if (!channel_->Receive(packet, read_timeout_ms_)) {
      Fail(channel_->error());
      return result;
    }
    if (IsErrPacket(packet)) {
      result.server_error = ParseError(packet, result.error);
      error_ = DescribeServerError(result.error);
      if (!result.server_error) Fail("malformed error packet");
      return result;
    }
    if (IsOkPacket(packet)) {
      if (!ParseOk(packet, result.info)) {
        Fail("malformed OK packet");
        return result;
      }
    } else if (packet[0] == 0xFB) {
      Fail("server asked for a local file");
      return result;
    } else {
      WireReader r(packet);
      const auto count = r.LenencInt();
      if (!count || !r.ok() || r.remaining() != 0 || *count == 0 || *count > 4096) {
        Fail("malformed result set header");
        return result;
      }
      const auto columns = static_cast<std::size_t>(*count);
      result.result = {};
      for (std::size_t i = 0; i < columns; ++i) {
        std::string name;
        if (!channel_->Receive(packet, read_timeout_ms_) || !ParseColumnName(packet, name)) {
          Fail("malformed column definition");
          return result;
        }
        result.result.columns.push_back(std::move(name));
      }
      if (!deprecate_eof) {
        if (!channel_->Receive(packet, read_timeout_ms_) || !IsEofPacket(packet)) {
          Fail("missing end of column definitions");
          return result;
        }
      }
      for (;;) {
        if (!channel_->Receive(packet, read_timeout_ms_)) {
          Fail(channel_->error());
          return result;
        }
        if (IsErrPacket(packet)) {
          result.server_error = ParseError(packet, result.error);
          error_ = DescribeServerError(result.error);
          return result;
        }
        if (IsEofPacket(packet)) {
          if (deprecate_eof) {
            if (!ParseOk(packet, result.info)) {
              Fail("malformed end of rows");
              return result;
            }
          } else {
            WireReader e(packet);
            e.Int(1);
            result.info.warnings = static_cast<std::uint16_t>(e.Int(2));
            result.info.status = static_cast<std::uint16_t>(e.Int(2));
          }
          break;
        }
        std::vector<std::optional<std::string>> row;
        if (!ParseTextRow(packet, columns, row)) {
          Fail("malformed row");
          return result;
        }
        result.result.rows.push_back(std::move(row));
      }
    }
    status_ = result.info.status;
    constexpr std::uint16_t kMoreResults = 0x0008;
    if (!(result.info.status & kMoreResults)) break;
  }
  result.ok = true;
  return result;
}

void Connection::Quit() noexcept {
  if (stream_ && channel_) {
    channel_->ResetSequence();
    const std::uint8_t quit = kComQuit;
    try {
      channel_->Send({&quit, 1}, 1000);
    } catch (...) {
    }
  }
  Drop();
}

}  // namespace tamrix::mysql
