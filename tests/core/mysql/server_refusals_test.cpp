// Real refusals of the fixture's MariaDB, sorted by the table of server
// errors the way the log sorts them: a locked account and an unknown database
// are the user's to fix, a connection limit passes with waiting, a value the
// column cannot hold is the row's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/mysql/client.h"
#include "core/mysql/server_errors.h"
#include "tests/support/mariadb_env.h"

namespace tamrix::mysql {
namespace {

constexpr const char kPassword[] = "Refusal-Pw1";

class ServerRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = test::LoadMariaDbEnv();
    if (!env) GTEST_SKIP() << test::kMariaDbMissing;
    env_ = *env;
    admin_.emplace(env_);
    ASSERT_TRUE(admin_->ok()) << admin_->error();
  }
  void TearDown() override {
    if (!admin_) return;
    for (const std::string& user : users_) admin_->Exec("DROP USER IF EXISTS '" + user + "'@'%'");
  }

  // A user of this test, made afresh with `options` after IDENTIFIED BY.
  std::string MakeUser(const std::string& name, const std::string& options) {
    users_.push_back(name);
    admin_->Exec("DROP USER IF EXISTS '" + name + "'@'%'");
    EXPECT_TRUE(admin_->Exec("CREATE USER '" + name + "'@'%' IDENTIFIED BY '" +
                             std::string(kPassword) + "' " + options))
        << admin_->error();
    return name;
  }
  ConnectParams Params(const std::string& user, const std::string& password,
                       const std::string& database) const {
    ConnectParams p;
    p.host = env_.host;
    p.port = env_.port;
    p.user = user;
    p.password = password;
    p.database = database;
    p.connect_timeout_ms = 10000;
    p.read_timeout_ms = 10000;
    return p;
  }
  // Logs in and expects the server to refuse with one of `codes`, of class `expected`.
  void ExpectLoginRefused(const ConnectParams& p, std::initializer_list<std::uint16_t> codes,
                          ErrorClass expected) {
    Connection c;
    ASSERT_FALSE(c.Connect(p));
    ASSERT_EQ(c.failure(), Failure::kServer) << c.error();
    const std::uint16_t code = c.server_error_code();
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << c.error();
    EXPECT_EQ(ClassOf(code), expected) << c.error();
  }

  test::MariaDbEnv env_;
  std::optional<test::SqlSession> admin_;
  std::vector<std::string> users_;
};

TEST_F(ServerRefusals, ALockedAccountIsTheUsersToFix) {
  const std::string user = MakeUser("tamrix_refusal_locked", "");
  ASSERT_TRUE(admin_->Exec("ALTER USER '" + user + "'@'%' ACCOUNT LOCK")) << admin_->error();
  ExpectLoginRefused(Params(user, kPassword, ""), {4151}, ErrorClass::kSetup);
  EXPECT_EQ(FindServerError(4151)->name, "ER_ACCOUNT_HAS_BEEN_LOCKED");
}

TEST_F(ServerRefusals, AConnectionLimitPassesWithWaiting) {
  const std::string user = MakeUser("tamrix_refusal_limited", "WITH MAX_USER_CONNECTIONS 1");
  Connection held;
  ASSERT_TRUE(held.Connect(Params(user, kPassword, ""))) << held.error();
  ExpectLoginRefused(Params(user, kPassword, ""), {1226, 1203}, ErrorClass::kServerAway);
  held.Quit();
}

TEST_F(ServerRefusals, AnUnknownDatabaseIsTheUsersToFix) {
  ExpectLoginRefused(Params(env_.user, env_.password, "tamrix_refusal_no_such_db"), {er::kBadDb},
                     ErrorClass::kSetup);
}

// Statements a strict table refuses, each sorted as the log must sort it.
struct StatementCase {
  const char* name;
  const char* sql;
  std::uint16_t code;
  ErrorClass error_class;
};

TEST_F(ServerRefusals, AStrictTableRefusesTheRowOrItsSetup) {
  const std::string db = "tamrix_refusals";
  ASSERT_TRUE(admin_->Exec("DROP DATABASE IF EXISTS " + db)) << admin_->error();
  ASSERT_TRUE(admin_->Exec("CREATE DATABASE " + db)) << admin_->error();
  ASSERT_TRUE(admin_->Exec("CREATE TABLE " + db +
                           ".t (id int PRIMARY KEY, v varchar(4), added int NOT NULL)"))
      << admin_->error();
  const StatementCase cases[] = {
      {"too long", "INSERT INTO t (id, v, added) VALUES (1, 'too long', 0)", 1406,
       ErrorClass::kRowContent},
      {"a NOT NULL column a user added", "INSERT INTO t (id, v) VALUES (2, 'ok')", 1364,
       ErrorClass::kSetup},
      {"a duplicate", "INSERT INTO t (id, v, added) VALUES (3, 'a', 0), (3, 'b', 0)", 1062,
       ErrorClass::kRowContent},
  };
  Connection c;
  ASSERT_TRUE(c.Connect(Params(env_.user, env_.password, db))) << c.error();
  // Strict whatever another test made the server's global mode meanwhile.
  ASSERT_TRUE(c.Query("SET SESSION sql_mode = 'STRICT_ALL_TABLES'").ok) << c.error();
  for (const StatementCase& s : cases) {
    SCOPED_TRACE(s.name);
    const QueryResult r = c.Query(s.sql);
    ASSERT_FALSE(r.ok);
    ASSERT_TRUE(r.server_error) << c.error();
    EXPECT_EQ(r.error.code, s.code) << c.error();
    EXPECT_EQ(c.failure(), Failure::kServer);
    EXPECT_EQ(ClassOf(r.error.code), s.error_class) << c.error();
  }
  c.Quit();
  admin_->Exec("DROP DATABASE " + db);
}

}  // namespace
}  // namespace tamrix::mysql
