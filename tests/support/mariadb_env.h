// Connection data of the throwaway MariaDB server that the ctest fixture
// "mariadb" runs for one build tree, and a few helpers for tests that check
// what a block wrote.
//
// How to use it in a test program (Linux and win32/wine alike):
//   CMake:  tamrix_add_test(my_test SOURCES ... LIBS ... tamrix_mariadb_env FIXTURES mariadb)
//   C++:    #include "tests/support/mariadb_env.h"
//           const auto env = tamrix::test::LoadMariaDbEnv();
//           if (!env) GTEST_SKIP() << tamrix::test::kMariaDbMissing;   // or FAIL()
//           // env->host ("127.0.0.1"), env->port, env->user, env->password,
//           // env->database ("tamrix_test", which already holds the configuration
//           // tables tamrix_config_col and tamrix_config_P1: id int auto_increment,
//           // mpInterval varchar(32)), env->nopw_user (a user with an empty password).
//           tamrix::test::SqlSession db(*env);               // our own client
//           db.Exec("CREATE DATABASE my_test_db");          // false + db.error() on failure
//           auto rows = db.Rows("SELECT a FROM t");         // vector of rows, NULL = nullopt
// The server runs for the whole ctest run and is shared by every test program:
// use your own database or table names (e.g. named after your test) so that
// tests stay independent when ctest runs them in parallel. Both users may
// create and drop databases. The server stops when the fixture's cleanup runs.
// Running a test program by hand: start the fixture first with
//   bash tests/support/mariadb/start.sh <build>/mariadb   (stop.sh to stop it)
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/mysql/client.h"

namespace tamrix::test {

inline constexpr const char kMariaDbMissing[] =
    "the mariadb fixture is not running (" TAMRIX_MARIADB_ENV_FILE " missing)";

struct MariaDbEnv {
  std::string host, port, user, password, database, nopw_user, socket;
};

/// Reads the fixture's conn.env (or another server's); nullopt when the server is not running.
inline std::optional<MariaDbEnv> LoadMariaDbEnv(const std::string& path = TAMRIX_MARIADB_ENV_FILE) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  MariaDbEnv env;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "MARIADB_HOST") env.host = value;
    else if (key == "MARIADB_PORT") env.port = value;
    else if (key == "MARIADB_USER") env.user = value;
    else if (key == "MARIADB_PASSWORD") env.password = value;
    else if (key == "MARIADB_DATABASE") env.database = value;
    else if (key == "MARIADB_NOPW_USER") env.nopw_user = value;
    else if (key == "MARIADB_SOCKET") env.socket = value;
  }
  if (env.host.empty() || env.port.empty() || env.user.empty()) return std::nullopt;
  return env;
}

/// One connection of our own client to the fixture's server, for checks.
class SqlSession {
 public:
  explicit SqlSession(const MariaDbEnv& env, const std::string& database = {}) {
    mysql::ConnectParams p;
    p.host = env.host;
    p.port = env.port;
    p.user = env.user;
    p.password = env.password;
    p.database = database.empty() ? env.database : database;
    p.connect_timeout_ms = 10000;
    p.read_timeout_ms = 30000;
    ok_ = conn_.Connect(p);
  }
  ~SqlSession() { conn_.Quit(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return conn_.error(); }
  /// Runs a statement; false when it failed.
  bool Exec(const std::string& sql) { return conn_.Query(sql).ok; }
  /// Runs a query and returns its rows (empty on failure: see error()).
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    auto r = conn_.Query(sql);
    return r.ok ? std::move(r.result.rows) : decltype(r.result.rows){};
  }
  /// The single value of a query ("" when there is none or it is NULL).
  std::string Value(const std::string& sql) {
    const auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return {};
    return *rows[0][0];
  }
  mysql::Connection& connection() { return conn_; }

 private:
  mysql::Connection conn_;
  bool ok_ = false;
};

}  // namespace tamrix::test
