// Fuzz target for the MySQL client: the input is everything a server sends,
// from its greeting on (login, auth switch, public key, OK/ERR, result sets).
// Each input is played three times: to a login and the measurement log's
// statements; to a login and a chain of statements; and, after a login that
// let the user in directly, to a chain sent with the login response (and the
// plain login that follows when the server asks back). Whatever arrives must
// end in order, without a fault, and a chain's results must agree with each
// other and with the connection's failure.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "core/log/log.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "fuzz/mysql_fuzz_chain.h"
#include "inverter/layout.h"

namespace {
using namespace tamrix;

/// The server's bytes in memory, read on by every connection of one play
/// where the one before stopped; what the client sends is dropped.
class ServerBytes final : public mysql::ByteStream {
 public:
  explicit ServerBytes(std::span<const std::uint8_t>& data) : data_(data) {}
  bool Write(std::span<const std::uint8_t>, int) override { return true; }
  bool Read(std::uint8_t* out, std::size_t size, int) override {
    if (data_.size() < size) return false;  // the server closed
    std::memcpy(out, data_.data(), size);
    data_ = data_.subspan(size);
    return true;
  }

 private:
  std::span<const std::uint8_t>& data_;
};

mysql::ConnectParams Params() {
  mysql::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = "3306";
  params.user = "tamrix";
  params.password = "pw";
  params.database = "meet";
  params.connect_timeout_ms = 5000;
  params.read_timeout_ms = 5000;
  params.multi_statements = true;
  return params;
}

/// A server that greets on mysql_native_password, offers multi-statements and
/// lets the user in at once: after it the client may send a chain with this
/// user's login response.
const mysql::Bytes& DirectLogin() {
  static const mysql::Bytes bytes = [] {
    using mysql::PutInt;
    const std::string_view nonce = "0123456789abcdefghij";
    const std::uint32_t caps = 0xF7FF | mysql::kClientMultiStatements | mysql::kClientMultiResults |
                               mysql::kClientPluginAuth | mysql::kClientPluginAuthLenencData |
                               mysql::kClientDeprecateEof;
    mysql::Bytes g{10};
    mysql::PutNulString(g, "10.11.6-MariaDB");
    PutInt(g, 7, 4);
    g.insert(g.end(), nonce.begin(), nonce.begin() + 8);
    g.push_back(0);
    PutInt(g, caps & 0xFFFF, 2);
    g.push_back(45);
    PutInt(g, 2, 2);
    PutInt(g, caps >> 16, 2);
    g.push_back(21);
    g.insert(g.end(), 10, 0);
    g.insert(g.end(), nonce.begin() + 8, nonce.end());
    g.push_back(0);
    mysql::PutNulString(g, "mysql_native_password");
    mysql::Bytes out;
    std::uint8_t sequence = 0;
    mysql::AppendPackets(out, g, sequence);
    sequence = 2;  // after the login response
    mysql::AppendPackets(out, mysql::Bytes{0, 0, 0, 2, 0, 0, 0}, sequence);
    return out;
  }();
  return bytes;
}

/// What a chain's results must show, whatever the server sent: a statement
/// ran only when every one before it did; after a refusal the rest never ran;
/// they all ran exactly when the connection tells no failure; a connection
/// that failed or met something it cannot take is closed.
void CheckChain(const mysql::Connection& conn, std::span<const mysql::QueryResult> results,
                std::size_t statements) {
  if (results.size() != statements) __builtin_trap();
  bool all_ok = true, refused = false;
  for (const mysql::QueryResult& r : results) {
    if (r.ok && (!all_ok || r.not_run || r.server_error)) __builtin_trap();
    if (refused && !r.not_run) __builtin_trap();
    refused = refused || r.server_error;
    all_ok = all_ok && r.ok;
  }
  const mysql::Failure f = conn.failure();
  if (all_ok != (f == mysql::Failure::kNone)) __builtin_trap();
  if ((mysql::ConnectionFailed(f) || f == mysql::Failure::kProtocol) && conn.connected())
    __builtin_trap();
}

/// After a chain: one more statement where the connection is still up.
void OneMore(mysql::Connection& conn) {
  if (!conn.connected()) return;
  const mysql::QueryResult r = conn.Query("SELECT 1", fuzz::kChainLimits);
  if (r.ok && conn.failure() != mysql::Failure::kNone) __builtin_trap();
}

void LoginThenLog(std::span<const std::uint8_t> data) {
  mysql::ConnectParams params = Params();
  params.multi_statements = false;
  mysql::Connection conn;
  if (!conn.Login(std::make_unique<ServerBytes>(data), params)) return;

  log::LogSettings settings;
  settings.SqlServer.Assign("127.0.0.1");
  settings.SqlPort.Assign("3306");
  settings.SqlUser.Assign("tamrix");
  settings.SqlDatabase.Assign("meet");
  settings.TableName.Assign("PV_2026");
  settings.SensorId.Assign("7");
  settings.Interval.Assign("24");
  static constexpr std::array<std::string_view, 8> kValues = {"21.5", "3.25",  "312.4",   "5.1",
                                                              "1580", "231.7", "12345.6", "8760"};
  const auto status =
      log::WriteOverConnection(conn, settings, {inverter::kLogLayout, 5000}, kValues, '.');
  // Nothing over a connection that is already there can lack its setup.
  if (status == block::LogOutcome::kNoSetup) __builtin_trap();
  conn.Quit();
}

void LoginThenChain(std::span<const std::uint8_t> data) {
  mysql::Connection conn;
  if (!conn.Login(std::make_unique<ServerBytes>(data), Params())) return;
  fuzz::CountingSink sink;
  const auto chain = fuzz::FuzzChain(sink);
  const std::vector<mysql::QueryResult> results = conn.QueryChain(chain);
  CheckChain(conn, results, chain.size());
  OneMore(conn);
  conn.Quit();
}

void ChainWithTheLogin(std::span<const std::uint8_t> data) {
  const mysql::ConnectParams params = Params();
  {
    // Teaches the process that this server lets the user in directly.
    std::span<const std::uint8_t> direct = DirectLogin();
    mysql::Connection first;
    if (!first.Login(std::make_unique<ServerBytes>(direct), params)) __builtin_trap();
    first.Quit();
  }
  mysql::Connection conn;
  fuzz::CountingSink sink;
  const auto chain = fuzz::FuzzChain(sink);
  const std::vector<mysql::QueryResult> results = conn.LoginAndRun(
      [&]() -> std::unique_ptr<mysql::ByteStream> { return std::make_unique<ServerBytes>(data); },
      params, chain);
  CheckChain(conn, results, chain.size());
  OneMore(conn);
  conn.Quit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  LoginThenLog(input);
  LoginThenChain(input);
  ChainWithTheLogin(input);
  return 0;
}
