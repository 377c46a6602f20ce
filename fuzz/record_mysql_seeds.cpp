// Records seeds for the MySQL client fuzzer: real exchanges of the
// measurement log with a MariaDB server (the test fixture's), saved as the
// bytes the server sent, plus a caching_sha2_password full login that the
// fixture's server cannot play. Run by hand after changing the log:
//   record_mysql_seeds <build>/mariadb/conn.env fuzz/corpus/mysql_client
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/tcp_client.h"
#include "fuzz/mysql_fuzz_chain.h"
#include "inverter/layout.h"

namespace {
using namespace tamrix;

/// A TCP stream that keeps a copy of everything it reads.
class RecordingStream final : public mysql::ByteStream {
 public:
  platform::TcpClient client;
  std::vector<std::uint8_t> seen;

  bool Write(std::span<const std::uint8_t> d, int timeout_ms) override {
    return client.SendAll(d.data(), d.size(), timeout_ms);
  }
  bool Read(std::uint8_t* out, std::size_t size, int timeout_ms) override {
    std::size_t done = 0;
    while (done < size) {
      const auto r = client.Receive(out + done, size - done, timeout_ms);
      if (r.status != platform::RecvStatus::kData) return false;
      done += r.bytes;
    }
    seen.insert(seen.end(), out, out + size);
    return true;
  }
  void Close() override { client.Close(); }
};

std::string Get(const std::string& env_file, const std::string& key) {
  std::ifstream in(env_file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

/// The fixture's connection data for one database. The parameters only view
/// these texts: the object must outlive the connection's login.
struct FixtureLogin {
  std::string host, port, user, password, database;
  FixtureLogin(const std::string& env_file, std::string password_text, std::string database_name)
      : host(Get(env_file, "MARIADB_HOST")),
        port(Get(env_file, "MARIADB_PORT")),
        user(Get(env_file, "MARIADB_USER")),
        password(std::move(password_text)),
        database(std::move(database_name)) {}
  mysql::ConnectParams Params() const {
    mysql::ConnectParams p;
    p.host = host;
    p.port = port;
    p.user = user;
    p.password = password;
    p.database = database;
    return p;
  }
};

bool Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
  return static_cast<bool>(out);
}

/// One log call over a recording connection; the server's bytes go to `path`.
bool Record(const std::string& env_file, const std::string& path, const std::string& database,
            const std::string& password, const std::string& table,
            std::span<const std::string_view> values) {
  const FixtureLogin login(env_file, password, database);
  auto stream = std::make_unique<RecordingStream>();
  RecordingStream* rec = stream.get();
  if (!stream->client.Connect(login.host, login.port, 5000).connected()) return false;
  const mysql::ConnectParams p = login.Params();
  mysql::Connection conn;
  if (conn.Login(std::move(stream), p)) {
    log::LogSettings s;
    s.SqlServer.Assign(login.host);
    s.SqlPort.Assign(login.port);
    s.SqlUser.Assign(p.user);
    s.SqlDatabase.Assign(database);
    s.TableName.Assign(table);
    s.SensorId.Assign("7");
    s.Interval.Assign("24");
    log::WriteOverConnection(conn, s, {inverter::kLogLayout, 5000}, values, '.');
  }
  const std::vector<std::uint8_t> seen = rec->seen;  // before Quit releases the stream
  conn.Quit();
  return Save(path, seen);
}

/// The fuzzer's chain after a login with multi-statements; the server's bytes go to `path`.
bool RecordChain(const std::string& env_file, const std::string& path,
                 const std::string& database) {
  const FixtureLogin login(env_file, Get(env_file, "MARIADB_PASSWORD"), database);
  auto stream = std::make_unique<RecordingStream>();
  RecordingStream* rec = stream.get();
  if (!stream->client.Connect(login.host, login.port, 5000).connected()) return false;
  mysql::ConnectParams p = login.Params();
  p.multi_statements = true;
  mysql::Connection conn;
  if (!conn.Login(std::move(stream), p)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), conn.error().c_str());
    return false;
  }
  fuzz::CountingSink sink;
  const auto chain = fuzz::FuzzChain(sink);
  conn.QueryChain(chain);
  const std::vector<std::uint8_t> seen = rec->seen;  // before Quit releases the stream
  conn.Quit();
  return Save(path, seen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONN_ENV OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string env = argv[1], dir = argv[2];
  const std::string password = Get(env, "MARIADB_PASSWORD");
  static constexpr std::array<std::string_view, 8> kGood = {"21.5", "3.25",  "312.4",   "5.1",
                                                            "1580", "231.7", "12345.6", "8760"};
  static constexpr std::array<std::string_view, 8> kTooLarge = {
      "21.5", "3.25", "312.4", "5.1", "1580", "231.7", "123456789012", "8760"};
  // A database of the fixture's user with an empty configuration table.
  {
    mysql::Connection admin;
    const FixtureLogin login(env, password, Get(env, "MARIADB_DATABASE"));
    if (!admin.Connect(login.Params())) {
      std::fprintf(stderr, "cannot reach the server: %s\n", admin.error().c_str());
      return 1;
    }
    // fuzz_chain answers the fuzzer's chain in full; fuzz_chain_bare lacks
    // the table of its INSERT, so the server stops at the last statement.
    for (const char* sql :
         {"DROP DATABASE IF EXISTS fuzz_seeds", "CREATE DATABASE fuzz_seeds",
          "CREATE TABLE fuzz_seeds.tamrix_config_col (id int PRIMARY KEY "
          "AUTO_INCREMENT, mpInterval varchar(32))",
          "CREATE TABLE fuzz_seeds.pv_2025 (x int)", "DROP DATABASE IF EXISTS fuzz_chain",
          "CREATE DATABASE fuzz_chain",
          "CREATE TABLE fuzz_chain.tamrix_config_col (id int PRIMARY KEY "
          "AUTO_INCREMENT, mpInterval varchar(32))",
          "INSERT INTO fuzz_chain.tamrix_config_col (mpInterval) VALUES "
          "('24'), (NULL)",
          "CREATE TABLE fuzz_chain.pv_2025 (x int)", "DROP DATABASE IF EXISTS fuzz_chain_bare",
          "CREATE DATABASE fuzz_chain_bare",
          "CREATE TABLE fuzz_chain_bare.tamrix_config_col (id int PRIMARY KEY "
          "AUTO_INCREMENT, mpInterval varchar(32))"}) {
      if (!admin.Query(sql).ok) return 1;
    }
    admin.Quit();
  }
  bool ok = true;
  ok &= Record(env, dir + "/first-call-creates-table", "fuzz_seeds", password, "PV_2026", kGood);
  ok &= Record(env, dir + "/second-call-updates", "fuzz_seeds", password, "PV_2026", kGood);
  ok &= Record(env, dir + "/table-under-other-case", "fuzz_seeds", password, "PV_2025", kGood);
  ok &= Record(env, dir + "/value-out-of-range", "fuzz_seeds", password, "PV_2026", kTooLarge);
  ok &= Record(env, dir + "/access-denied", "fuzz_seeds", "wrong", "PV_2026", kGood);
  ok &= Record(env, dir + "/unknown-database", "no_such_db", password, "PV_2026", kGood);
  ok &= RecordChain(env, dir + "/chain-answered", "fuzz_chain");
  ok &= RecordChain(env, dir + "/chain-refused-at-the-insert", "fuzz_chain_bare");
  return ok ? 0 : 1;
}
