// The measurement log against the throwaway MariaDB of the "mariadb" fixture.
// Each test works in a database of its own, so tests stay independent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/host_text.h"
#include "inverter/layout.h"
#include "meter/layout.h"
#include "tests/core/mysql/scripted_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/mariadb_env.h"

namespace tamrix::log {
namespace {
using block::LogOutcome;
using test::MariaDbEnv;
using test::SqlSession;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

platform::LocalDateTime FixedNow() noexcept {
  return {2026, 3, 7, 14, 5, 9};
}

const std::array<std::string_view, 8> kInverterValues = {"21.5", "3.25",  "312.4",   "5.1",
                                                         "1580", "231.7", "12345.6", "8760"};

std::array<std::string_view, 20> MeterValues() {
  return {"1234,567", "2345,678", "12,3", "45,6", "0,456", "0", "230,1", "229,8", "231",     "1",
          "0,5",      "1,5",      "0,2",  "0,1",  "0,1",   "0", "0",     "0",     "987,654", "2"};
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = test::LoadMariaDbEnv();
    ASSERT_TRUE(e) << test::kMariaDbMissing;
    env = *e;
    SetNowForTesting(&FixedNow);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db = std::string("log_") + info->name();
    SqlSession admin(env);
    ASSERT_TRUE(admin.ok()) << admin.error();
    ASSERT_TRUE(admin.Exec("DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE(admin.Exec("CREATE DATABASE " + db));
    for (const char* t : {"tamrix_config_col", "tamrix_config_P1"}) {
      ASSERT_TRUE(admin.Exec("CREATE TABLE " + db + "." + t +
                             " (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(255))"));
    }
  }
  void TearDown() override { SetNowForTesting(nullptr); }

  LogSettings Settings(std::string_view table = "PV_2026") const {
    LogSettings s;
    s.SqlServer.Assign(env.host);
    s.SqlPort.Assign(env.port);
    s.SqlUser.Assign(env.user);
    s.SqlPassword.Assign(env.password);
    s.SqlDatabase.Assign(db);
    s.TableName.Assign(table);
    s.SensorId.Assign("7");
    s.Interval.Assign("60");
    return s;
  }
  LogOutcome LogInverter(const LogSettings& s,
                         std::span<const std::string_view> values = kInverterValues, char sep = '.',
                         int timeout_ms = 15000) {
    return LogMeasurement(s, {inverter::kLogLayout, timeout_ms}, values, sep);
  }
  Rows Query(const std::string& sql) {
    SqlSession session(env, db);
    EXPECT_TRUE(session.ok()) << session.error();
    return session.Rows(sql);
  }
  std::string Value(const std::string& sql) {
    SqlSession session(env, db);
    return session.Value(sql);
  }
  bool Exec(const std::string& sql) {
    SqlSession session(env, db);
    const bool ok = session.Exec(sql);
    EXPECT_TRUE(ok) << sql << ": " << session.error();
    return ok;
  }
  /// name, type, nullable, extra, key of each column, in table order.
  Rows Columns(const std::string& table) {
    return Query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA, COLUMN_KEY FROM "
        "information_schema.columns "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
        table + "' ORDER BY ORDINAL_POSITION");
  }

  MariaDbEnv env;
  std::string db;
};

Rows Expected(std::span<const std::string_view> names, std::string_view id_name) {
  Rows r;
  r.push_back({"DatumTijd", "datetime", "YES", "", ""});
  r.push_back({std::string(id_name), "decimal(9,2)", "YES", "", ""});
  for (const auto n : names) r.push_back({std::string(n), "decimal(9,2)", "NO", "", ""});
  r.push_back({"Teller", "int(11)", "NO", "auto_increment", "PRI"});
  return r;
}

// Every layout a block hands the log, with what feeds its value columns and
// the padding of its creating statement's column lines.
struct LayoutCase {
  const char* name;
  const TableLayout& layout;
  std::string_view config_table;
  /// The value of the block that feeds each value column, in column order.
  std::vector<std::string_view> fed_by;
  std::size_t pad;  ///< a column line's name is padded with blanks to this width
  /// Column lines that keep a single blank after the name instead.
  std::vector<std::string_view> unpadded;
};

std::vector<LayoutCase> LayoutCases() {
  std::vector<std::string_view> meter_fed_by(meter::kLogLayout.value_count());
  for (std::size_t column = 0; column < meter_fed_by.size(); ++column) {
    for (const meter::MeterValue& v : meter::kMeterValues) {
      if (v.log_column != static_cast<int>(column)) continue;
      EXPECT_TRUE(meter_fed_by[column].empty()) << "two values feed column " << column;
      meter_fed_by[column] = v.name;
    }
  }
  return {
      {"inverter",
       inverter::kLogLayout,
       "tamrix_config_col",
       {inverter::kLoggedPins.begin(), inverter::kLoggedPins.end()},
       10,
       {"Teller"}},
      {"meter", meter::kLogLayout, "tamrix_config_P1", meter_fed_by, 9, {"DatumTijd"}},
  };
}

/// The column names of a creating statement's lines between "(" and ");".
std::vector<std::string_view> CreatedColumns(const TableLayout& layout) {
  std::vector<std::string_view> names;
  for (const std::string_view line : layout.create_lines) {
    if (line == "(" || line == ");" || line.starts_with("CREATE TABLE ")) continue;
    names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

TEST(LogLayouts, EveryValueColumnIsFedByExactlyOneValueOfTheBlock) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    const auto& columns = c.layout.columns;
    ASSERT_EQ(c.fed_by.size(), c.layout.value_count());
    ASSERT_EQ(columns.size(), c.layout.value_count() + 2);  // date-time and sensor id first
    EXPECT_EQ(columns[0], "DatumTijd");
    for (std::size_t i = 0; i < c.fed_by.size(); ++i) {
      EXPECT_FALSE(c.fed_by[i].empty()) << "no value feeds " << columns[i + 2];
      EXPECT_EQ(std::count(c.fed_by.begin(), c.fed_by.end(), c.fed_by[i]), 1)
          << c.fed_by[i] << " feeds more than one column";
    }
    EXPECT_EQ(c.layout.config_table, c.config_table);
  }
}

TEST(LogLayouts, MeterValueColumnsCarryTheNamesOfTheirValues) {
  for (const meter::MeterValue& v : meter::kMeterValues) {
    if (v.log_column < 0) continue;
    EXPECT_EQ(meter::kLogLayout.columns[static_cast<std::size_t>(v.log_column) + 2], v.name);
  }
}

TEST(LogLayouts, CreatingStatementNamesEveryColumnOnceInOrder) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> expected(c.layout.columns.begin(), c.layout.columns.end());
    expected.push_back("Teller");  // filled by the server, so no value column
    EXPECT_EQ(CreatedColumns(c.layout), expected);
  }
}

// The statement users' tables were made with: lines joined by CR LF, the
// table's name in place of "&Mtime", each column line's name padded to its
// layout's width but for the few that keep one blank.
TEST(LogLayouts, CreatingStatementKeepsItsBytes) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    const std::string sql = CreateTableStatement(c.layout, "T_2026");
    EXPECT_TRUE(sql.starts_with("CREATE TABLE `T_2026`\r\n(\r\n")) << sql;
    EXPECT_TRUE(sql.ends_with(" PRIMARY KEY AUTO_INCREMENT\r\n);")) << sql;
    std::string joined;
    for (const std::string_view line : c.layout.create_lines) {
      if (!joined.empty()) joined += "\r\n";
      joined += line;
    }
    joined.replace(joined.find("&Mtime"), 6, "`T_2026`");
    EXPECT_EQ(sql, joined);
    for (const std::string_view line : c.layout.create_lines) {
      if (line == "(" || line == ");" || line.starts_with("CREATE TABLE ")) continue;
      const std::string_view name = line.substr(0, line.find(' '));
      const bool single = std::find(c.unpadded.begin(), c.unpadded.end(), name) != c.unpadded.end();
      const std::size_t type_at = single ? name.size() + 1 : c.pad;
      ASSERT_GT(line.size(), type_at) << line;
      EXPECT_EQ(line.substr(name.size(), type_at - name.size()),
                std::string(type_at - name.size(), ' '))
          << line;
      EXPECT_NE(line[type_at], ' ') << line;
      EXPECT_TRUE(line.ends_with(name == "Teller" ? "int PRIMARY KEY AUTO_INCREMENT" : ","))
          << line;
    }
  }
}

TEST_F(LogTest, FirstCallCreatesTheInverterLayoutAndTheNextCreatesNothing) {
  ASSERT_EQ(LogInverter(Settings()), LogOutcome::kWritten);
  const auto names = inverter::kLogLayout.columns.subspan(2);
  EXPECT_EQ(Columns("PV_2026"), Expected(names, "SensorID"));
  // A second CREATE TABLE would fail on the existing table and give status 1.
  ASSERT_EQ(LogInverter(Settings()), LogOutcome::kWritten);
  const Rows rows = Query(
      "SELECT DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM FROM PV_2026 ORDER "
      "BY Teller");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{
                         "2026-03-07 14:05:09", "7.00", "21.50", "3.25", "312.40", "5.10",
                         "1580.00", "231.70", "12345.60", "8760.00"}));
  EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_col"), "60");
}

TEST_F(LogTest, MeterLayoutWithDecimalCommas) {
  LogSettings s = Settings("P1_2026");
  const auto values = MeterValues();
  ASSERT_EQ(LogMeasurement(s, {meter::kLogLayout, 15000}, values, ','), LogOutcome::kWritten);
  const auto names = meter::kLogLayout.columns.subspan(2);
  EXPECT_EQ(Columns("P1_2026"), Expected(names, "sensorid"));
  EXPECT_EQ(Value("SELECT M181 FROM P1_2026"), "1234.57");  // the server rounds to two decimals
  EXPECT_EQ(Value("SELECT Gas FROM P1_2026"), "987.65");
  EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_P1"), "60");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tamrix_config_col"), "0");
}

TEST_F(LogTest, InverterTextsWithARegionalComma) {
  const std::array<std::string_view, 8> v = {"21,5", "3", "-1,25", "0,5", "0", "230", "1,005", "9"};
  ASSERT_EQ(LogInverter(Settings(), v, ','), LogOutcome::kWritten);
  EXPECT_EQ(Value("SELECT VPV FROM PV_2026"), "-1.25");
}

TEST_F(LogTest, TableUnderAnotherLetterCaseIsUsedNotCreated) {
  ASSERT_TRUE(Exec(CreateTableStatement(inverter::kLogLayout, "pv_2026")));
  ASSERT_EQ(LogInverter(Settings("PV_2026")), LogOutcome::kWritten);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE()"
                  " AND TABLE_NAME LIKE 'pv%'"),
            "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM pv_2026"), "1");
}

// A server that tells letter case apart may hold both names: the exact one is
// the row's, whichever the server lists first.
TEST_F(LogTest, TheExactTableNameWinsOverAnotherLetterCase) {
  if (Value("SELECT @@lower_case_table_names") != "0") GTEST_SKIP() << "the server folds names";
  for (const char* name : {"pv_2026", "PV_2026", "Pv_2026"}) {
    ASSERT_TRUE(Exec(CreateTableStatement(inverter::kLogLayout, name)));
  }
  // Listed last: names in capitals sort first.
  ASSERT_EQ(LogInverter(Settings("pv_2026")), LogOutcome::kWritten);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM pv_2026"), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM Pv_2026"), "0");
}

TEST_F(LogTest, EmptyConfigTableGainsOneRowAndKeepsIt) {
  ASSERT_EQ(LogInverter(Settings()), LogOutcome::kWritten);
  EXPECT_EQ(Query("SELECT mpInterval FROM tamrix_config_col"), (Rows{{"60"}}));
  // The same interval again: matched but unchanged, so no second row.
  ASSERT_EQ(LogInverter(Settings()), LogOutcome::kWritten);
  EXPECT_EQ(Query("SELECT mpInterval FROM tamrix_config_col"), (Rows{{"60"}}));
}

TEST_F(LogTest, SeveralConfigRowsOnlyTheFirstIsUpdated) {
  ASSERT_TRUE(Exec("INSERT INTO tamrix_config_col (mpInterval) VALUES ('a'), ('b'), ('c')"));
  LogSettings s = Settings();
  s.Interval.Assign("300");
  ASSERT_EQ(LogInverter(s), LogOutcome::kWritten);
  EXPECT_EQ(Query("SELECT mpInterval FROM tamrix_config_col ORDER BY id"),
            (Rows{{"300"}, {"b"}, {"c"}}));
}

TEST_F(LogTest, EmptySensorIdIsNull) {
  LogSettings s = Settings();
  s.SensorId.Clear();
  ASSERT_EQ(LogInverter(s), LogOutcome::kWritten);
  const Rows rows = Query("SELECT SensorID FROM PV_2026");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0][0].has_value());
}

TEST_F(LogTest, EmptyPasswordLogsIn) {
  LogSettings s = Settings();
  s.SqlUser.Assign(env.nopw_user);
  s.SqlPassword.Clear();
  EXPECT_EQ(LogInverter(s), LogOutcome::kWritten);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "1");
}

TEST_F(LogTest, MissingLoginDataIsStatus2) {
  for (int field = 0; field < 4; ++field) {
    LogSettings s = Settings();
    block::FixedText* f[] = {&s.SqlServer, &s.SqlPort, &s.SqlUser, &s.SqlDatabase};
    f[field]->Clear();
    EXPECT_EQ(LogInverter(s), LogOutcome::kNoSetup) << field;
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE()"),
            "2");
}

TEST_F(LogTest, PortNotANumberTouchesNothing) {
  for (const char* port : {"33o6", "3306 ", "-1", "99999", "0x10"}) {
    LogSettings s = Settings();
    s.SqlPort.Assign(port);
    EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline) << port;
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tamrix_config_col"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE()"),
            "2");
}

TEST_F(LogTest, NothingListeningIsStatus1Quickly) {
  std::string port;
  {
    test::LoopbackListener l;  // a port that was free a moment ago, closed again
    port = l.port_text();
  }
  LogSettings s = Settings();
  s.SqlPort.Assign(port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInverter(s, kInverterValues, '.', 3000), LogOutcome::kNotOnline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

TEST_F(LogTest, SilentServerIsStatus1WithinTheConnectTimeout) {
  test::LoopbackListener silent;  // the system accepts; nobody ever greets
  LogSettings s = Settings();
  s.SqlPort.Assign(silent.port_text());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInverter(s, kInverterValues, '.', 1000), LogOutcome::kNotOnline);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(LogTest, WrongPasswordAndUnknownDatabaseAreStatus1) {
  LogSettings s = Settings();
  s.SqlPassword.Assign("not-the-password");
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
  s = Settings();
  s.SqlDatabase.Assign("no_such_database_here");
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
  s = Settings();
  s.SqlServer.Assign("db.example.invalid");
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
}

// The chain that goes with the login, against the real server: a refused
// login runs none of it, and the login after a refusal is a plain one.
TEST_F(LogTest, TheServerRunsNoChainThatCameWithARefusedLogin) {
  ASSERT_TRUE(Exec("CREATE TABLE t (n int)"));
  const mysql::Statement insert[] = {{"INSERT INTO t VALUES (1)"}};
  const std::string wrong = "not-the-password";
  auto run = [&](bool right_password, bool& with_login) {
    mysql::ConnectParams p;
    p.host = env.host;
    p.port = env.port;
    p.user = env.user;
    p.password = right_password ? std::string_view(env.password) : std::string_view(wrong);
    p.database = db;
    p.multi_statements = true;
    mysql::Connection conn;
    const std::vector<mysql::QueryResult> r = conn.ConnectAndRun(p, insert);
    with_login = conn.chain_went_with_login();
    EXPECT_EQ(r.size(), 1u);
    const bool refused = !conn.connected() && conn.server_error_code() == 1045 && r[0].not_run;
    conn.Quit();
    return right_password ? !r.empty() && r[0].ok : refused;
  };
  bool with_login = false;
  ASSERT_TRUE(run(true, with_login));  // the server lets the user straight in
  EXPECT_TRUE(run(false, with_login));
  EXPECT_TRUE(with_login);
  EXPECT_TRUE(run(true, with_login));
  EXPECT_FALSE(with_login);
  EXPECT_TRUE(run(true, with_login));
  EXPECT_TRUE(with_login);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM t"), "3");  // not the refused login's
}

TEST_F(LogTest, TableNameNotAnIdentifierSendsNothing) {
  for (const char* name : {"PV 2026", "PV_2026;DROP TABLE tamrix_config_col", "PV`2026", "PV-2026",
                           "PV_2026/*", "", "2026"}) {
    EXPECT_EQ(LogInverter(Settings(name)), LogOutcome::kNotOnline) << name;
  }
  EXPECT_EQ(LogInverter(Settings(std::string(65, 'T'))), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tamrix_config_col"),
            "0");  // the interval was not stored either
  EXPECT_EQ(LogInverter(Settings(std::string(64, 'T'))), LogOutcome::kWritten);
}

TEST_F(LogTest, ValueNotANumberIsStatus1AndEarlierStepsStayDone) {
  for (const std::string_view bad : {"12a", "1.2.3", "1e5", " 1", "0x10", "1;DROP TABLE PV_2026",
                                     "1' OR '1'='1", "--1", "1,5"}) {
    std::array<std::string_view, 8> v = kInverterValues;
    v[3] = bad;
    EXPECT_EQ(LogInverter(Settings(), v, '.'), LogOutcome::kNotOnline) << bad;
  }
  LogSettings s = Settings();
  s.SensorId.Assign("7; DELETE FROM tamrix_config_col");
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");               // created, but no row
  EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_col"), "60");  // stored
}

TEST_F(LogTest, EmptyValueInANotNullColumnIsRefused) {
  std::array<std::string_view, 8> v = kInverterValues;
  v[0] = "";
  EXPECT_EQ(LogInverter(Settings(), v), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");
}

TEST_F(LogTest, HostileIntervalTextsAreStoredLiterally) {
  const std::vector<std::string> texts = {"'; DROP TABLE tamrix_config_col; --",
                                          "\\",
                                          "\\'",
                                          "a\\'b\"c",
                                          "x' OR 1=1 #",
                                          "/* c */ 5;",
                                          std::string(255, '\'')};
  for (const auto& t : texts) {
    LogSettings s = Settings();
    s.Interval.Assign(t);
    ASSERT_EQ(LogInverter(s), LogOutcome::kWritten) << t;
    EXPECT_EQ(Query("SELECT mpInterval FROM tamrix_config_col"), (Rows{{t}})) << t;
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), std::to_string(texts.size()));
  // Too long for the column: refused by the server, not cut into SQL.
  ASSERT_TRUE(Exec("UPDATE tamrix_config_col SET mpInterval = '1'"));
  ASSERT_TRUE(Exec("ALTER TABLE tamrix_config_col MODIFY mpInterval varchar(8)"));
  LogSettings s = Settings();
  s.Interval.Assign("123456789';DROP TABLE PV_2026;--");
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), std::to_string(texts.size()));
}

TEST_F(LogTest, MissingConfigTableIsStatus1AfterTheTableIsCreated) {
  ASSERT_TRUE(Exec("DROP TABLE tamrix_config_col"));
  EXPECT_EQ(LogInverter(Settings()), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");
}

// The escaping against the real server, in both quoting modes of a session.
TEST_F(LogTest, EscapingRoundTripsInBothServerModes) {
  SqlSession session(env, db);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.Exec("CREATE TABLE esc (t varchar(255))"));
  const std::string hostile =
      std::string("a'b\\c\"d\n\r\x1a e") + '\0' + "'; DROP TABLE esc; -- \\'";
  for (const char* mode : {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'",
                           "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES'"}) {
    ASSERT_TRUE(session.Exec(mode));
    ASSERT_TRUE(session.Exec("DELETE FROM esc"));
    std::string sql = "INSERT INTO esc VALUES (";
    mysql::AppendQuoted(sql, hostile, session.connection().no_backslash_escapes());
    sql += ")";
    ASSERT_TRUE(session.Exec(sql)) << mode << ": " << session.error();
    EXPECT_EQ(session.Value("SELECT t FROM esc"), hostile) << mode;
  }
  EXPECT_TRUE(session.connection().no_backslash_escapes());
}

// Puts the server's global sql_mode back as it was, whatever the test did to it.
struct RestoreGlobalSqlMode {
  const MariaDbEnv& env;
  std::string mode;
  ~RestoreGlobalSqlMode() { SqlSession(env).Exec("SET GLOBAL sql_mode = '" + mode + "'"); }
};

// An interval with a quote and a backslash is written after the greeting, in
// the quoting the server's mode asks for, and stored as typed in either mode.
TEST_F(LogTest, AQuotedIntervalIsStoredAsTypedInBothServerModes) {
  const RestoreGlobalSqlMode restore{env, Value("SELECT @@GLOBAL.sql_mode")};
  ASSERT_TRUE(Exec("ALTER TABLE tamrix_config_col MODIFY mpInterval varchar(32)"));
  for (const std::string mode : {"NO_BACKSLASH_ESCAPES", ""}) {
    ASSERT_TRUE(Exec("SET GLOBAL sql_mode = '" + mode + "'"));
    const std::string interval = "6'0\\n " + mode;
    LogSettings s = Settings();
    s.Interval.Assign(interval);
    EXPECT_EQ(LogInverter(s), LogOutcome::kWritten) << mode;
    EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_col"), interval) << mode;
  }
}

// A server whose sql_mode is not strict would clip what does not fit and only
// warn; the log's session is strict, so such a row fails instead of being stored wrong.
TEST_F(LogTest, ServerThatIsNotStrictStillRefusesValuesThatDoNotFit) {
  const RestoreGlobalSqlMode restore{env, Value("SELECT @@GLOBAL.sql_mode")};
  ASSERT_TRUE(Exec("SET GLOBAL sql_mode = ''"));
  ASSERT_TRUE(Exec("ALTER TABLE tamrix_config_col MODIFY mpInterval varchar(32)"));

  std::array<std::string_view, 8> v = kInverterValues;
  v[6] = "123456789012.123";  // ETOT: beyond decimal(9,2)
  EXPECT_EQ(LogInverter(Settings(), v), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");

  LogSettings s = Settings();
  s.Interval.Assign(std::string(40, 'i'));
  EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline);
  EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_col"),
            "60");  // from the first call, not clipped
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "0");

  ASSERT_EQ(LogInverter(Settings()), LogOutcome::kWritten);  // what fits still goes in
  EXPECT_EQ(Value("SELECT ETOT FROM PV_2026"), "12345.60");
}

TEST_F(LogTest, BaseNamesThatReadLikeNumbersStillNameATable) {
  for (const char* name : {"1e1_2026", "12e3_2026", "0x1_2026"}) {
    ASSERT_EQ(LogInverter(Settings(name)), LogOutcome::kWritten) << name;
    ASSERT_EQ(LogInverter(Settings(name)), LogOutcome::kWritten)
        << name;  // found, not created again
    EXPECT_EQ(Value(std::string("SELECT COUNT(*) FROM `") + name + "`"), "2") << name;
  }
}

// What the user typed is what the table holds: a Windows host hands its texts
// in the ANSI code page, converted to UTF-8; elsewhere texts are UTF-8 and one
// that is not is refused before anything is sent.
TEST_F(LogTest, TextsReachTheServerAsUtf8) {
  struct Case {
    std::string typed, stored;
  };
  std::vector<Case> cases;
  if (platform::HostTextsUseCodePage()) {  // Windows-1252: the code page of a western Windows
    cases.push_back({"5 \xB5s", "5 \xC2\xB5s"});
    cases.push_back({"\x80 per kWh", "\xE2\x82\xAC per kWh"});
  } else {
    cases.push_back({"5 \xC2\xB5s", "5 \xC2\xB5s"});
    cases.push_back({"\xE2\x82\xAC per kWh", "\xE2\x82\xAC per kWh"});
  }
  for (const Case& c : cases) {
    LogSettings s = Settings();
    s.Interval.Assign(c.typed);
    ASSERT_EQ(LogInverter(s), LogOutcome::kWritten) << c.typed;
    EXPECT_EQ(Value("SELECT mpInterval FROM tamrix_config_col"), c.stored);
  }
  if (!platform::HostTextsUseCodePage()) {
    for (const char* broken :
         {"5 \xB5s", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
      LogSettings s = Settings("PV_2027");
      s.Interval.Assign(broken);
      EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline) << broken;
      s = Settings("PV_2027");
      s.SqlUser.Assign(broken);
      EXPECT_EQ(LogInverter(s), LogOutcome::kNotOnline) << broken;
    }
    EXPECT_EQ(
        Value("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE() "
              "AND TABLE_NAME = 'PV_2027'"),
        "0");  // nothing was sent
  }
}

// SqlServer may be a name: the system's resolver looks it up within the
// connect time-out.
TEST_F(LogTest, ServerByHostName) {
  for (const char* name : {"localhost", TAMRIX_HOSTS_FILE_NAME}) {
    LogSettings s = Settings();
    s.SqlServer.Assign(name);
    EXPECT_EQ(LogInverter(s), LogOutcome::kWritten) << name;
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "2");
  LogSettings s = Settings();
  s.SqlServer.Assign("no-such-host.invalid");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInverter(s, kInverterValues, '.', 1500), LogOutcome::kNotOnline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// The spool: rows the server could not take are kept and go in first, with
// their own times, at the next call that reaches it.
int g_second = 0;
platform::LocalDateTime TickingNow() noexcept {
  return {2026, 3, 7, 14, 5, g_second};
}

class SpoolLogTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    spool_dir = (std::filesystem::temp_directory_path() / ("tamrix-spool-" + db)).string();
    std::filesystem::remove_all(spool_dir);
    SetSpoolDirectoryForTesting(&spool_dir);
    SetNowForTesting(&TickingNow);
    g_second = 0;
  }
  void TearDown() override {
    SetSpoolDirectoryForTesting(nullptr);
    std::filesystem::remove_all(spool_dir);
    LogTest::TearDown();
  }
  LogOutcome LogAt(int second, const LogSettings& s,
                   std::span<const std::string_view> values = kInverterValues) {
    g_second = second;
    return LogMeasurement(s, {inverter::kLogLayout, 2000, "Zolder"}, values, '.');
  }
  /// The rows waiting for `table`, whatever their destination, oldest spool first.
  std::vector<std::string> Spooled(std::string_view table = "PV_2026") const {
    std::vector<std::string> rows;
    for (const WaitingSpool& w : Spool::Waiting(spool_dir, "Zolder")) {
      if (w.table != table) continue;
      for (std::string& r : Spool(spool_dir, "Zolder", w.table, w.destination).Next(SIZE_MAX).rows)
        rows.push_back(std::move(r));
    }
    return rows;
  }
  /// The same server, port and database, refusing the login for a while: the
  /// rows kept meanwhile are for this destination and wait for it.
  LogSettings Refused() const {
    LogSettings s = Settings();
    s.SqlPassword.Assign("not-the-password");
    return s;
  }
  std::string spool_dir;
};

std::string ClosedPort() {
  test::LoopbackListener gone;  // bound, then closed: nothing listens there
  return gone.port_text();
}

TEST_F(SpoolLogTest, WhatEachFailureLeavesInTheSpool) {
  struct Case {
    const char* name;
    bool spooled;
    std::function<void(LogSettings&, std::array<std::string_view, 8>&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing listening on the port", true,
       [](LogSettings& s, auto&) { s.SqlPort.Assign(ClosedPort()); }},
      // The server is there but refuses the setup: the user can fix it, the rows wait.
      {"access denied", true, [](LogSettings& s, auto&) { s.SqlPassword.Assign("wrong"); }},
      {"unknown database", true, [](LogSettings& s, auto&) { s.SqlDatabase.Assign("no_such_db"); }},
      {"table name no identifier", false,
       [](LogSettings& s, auto&) { s.TableName.Assign("PV 2026"); }},
      {"value no number", false, [](LogSettings&, auto& v) { v[2] = "3l2"; }},
      {"login data missing", false, [](LogSettings& s, auto&) { s.SqlUser.Assign(""); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(spool_dir);
    LogSettings s = Settings();
    std::array<std::string_view, 8> v = kInverterValues;
    c.change(s, v);
    EXPECT_NE(LogAt(1, s, v), LogOutcome::kWritten) << c.name;
    EXPECT_EQ(Spooled(s.TableName.view()).size(), c.spooled ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'PV_2026'") == "1"
                ? Value("SELECT COUNT(*) FROM PV_2026")
                : "0",
            "0");  // no failed call wrote a row
}

// The report that the blocks write to the diagnostics channel: the cause in
// the server's or the socket's own words, the spool's events, never the password.
TEST_F(SpoolLogTest, ReportTellsTheCauseAndTheSpoolNeverThePassword) {
  const std::string wrong = "Wr0ng-Pa55word-" + db;
  const std::string closed = ClosedPort();
  struct Case {
    const char* name;
    std::function<void(LogSettings&)> change;
    std::string setup_sql;
    std::string line_starts;  ///< the report's line begins so
    std::string line_has;     ///< and holds this ("" : nothing more)
  };
  const std::vector<Case> cases = {
      {"configuration table missing", [](LogSettings&) {}, "DROP TABLE tamrix_config_col",
       "ERROR 1146 (42S02): Table '" + db + ".tamrix_config_col' doesn't exist", ""},
      {"wrong password", [&](LogSettings& s) { s.SqlPassword.Assign(wrong); }, "",
       "ERROR 1045 (28000): Access denied for user", ""},
      // The host and the port, as the device lines name them.
      {"nothing listening", [&](LogSettings& s) { s.SqlPort.Assign(closed); }, "",
       "cannot connect to " + std::string(env.host) + ":" + closed + ": Connection refused",
       "; the row is kept in the spool"},
      {"login data missing", [](LogSettings& s) { s.SqlDatabase.Assign(""); }, "",
       "server, port, user or database text empty", ""},
      {"table name no identifier", [](LogSettings& s) { s.TableName.Assign("PV 2026"); }, "",
       "table name \"PV 2026\" is not letters, digits, _ and $", ""},
      {"port no number", [](LogSettings& s) { s.SqlPort.Assign("33o6"); }, "",
       "port \"33o6\" is no number 1 to 65535", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(spool_dir);
    if (!c.setup_sql.empty()) {
      ASSERT_TRUE(Exec(c.setup_sql)) << c.name;
    }
    LogSettings s = Settings();
    c.change(s);
    LogReport report;
    EXPECT_NE(
        LogMeasurement(s, {inverter::kLogLayout, 2000, "Zolder"}, kInverterValues, '.', &report),
        LogOutcome::kWritten)
        << c.name;
    const std::string line = report.Line();
    EXPECT_EQ(line.substr(0, c.line_starts.size()), c.line_starts) << c.name << ": " << line;
    EXPECT_NE(line.find(c.line_has), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(line.find(wrong), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(line.find(env.password), std::string::npos) << c.name << ": " << line;
  }

  // A row kept while the server was away goes in at the next call, which says so.
  ASSERT_TRUE(
      Exec("CREATE TABLE tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
           "varchar(255))"));
  std::filesystem::remove_all(spool_dir);
  const LogSettings away = Refused();
  EXPECT_EQ(LogAt(1, away), LogOutcome::kNotOnline);
  EXPECT_EQ(LogAt(2, away), LogOutcome::kNotOnline);
  LogReport report;
  g_second = 3;
  EXPECT_EQ(LogMeasurement(Settings(), {inverter::kLogLayout, 2000, "Zolder"}, kInverterValues, '.',
                           &report),
            LogOutcome::kWritten);
  EXPECT_EQ(report.Line(), "2 rows replayed from the spool");
  EXPECT_EQ(LogMeasurement(Settings(), {inverter::kLogLayout, 2000, "Zolder"}, kInverterValues, '.',
                           &report),
            LogOutcome::kWritten);
  EXPECT_EQ(report.Line(), "");  // nothing to say
}

// A server whose error text carries the password (none should, but the
// channel must not depend on that) has it taken out of the report.
TEST_F(LogTest, ReportNeverCarriesThePasswordEvenWhenTheServerEchoesIt) {
  const std::string password = "s3cret-echo";
  test::ScriptedServer server;
  std::thread t([&] {
    if (!server.AcceptAndLogin()) return;
    if (server.ReadCommand().empty()) return;
    test::Bytes e{0xFF, 0x28, 0x04, '#', 'H', 'Y', '0', '0', '0'};
    const std::string m = "you said " + password + " twice: " + password;
    e.insert(e.end(), m.begin(), m.end());
    server.SendPacket(e);
    server.ReadCommand();  // the quit
  });
  LogSettings s = Settings();
  s.SqlServer.Assign("127.0.0.1");
  s.SqlPort.Assign(server.listener.port_text());
  s.SqlPassword.Assign(password);
  LogReport report;
  EXPECT_EQ(LogMeasurement(s, {inverter::kLogLayout, 2000}, kInverterValues, '.', &report),
            LogOutcome::kNotOnline);
  t.join();
  EXPECT_EQ(report.Line(), "ERROR 1064 (HY000): you said *** twice: ***");
}

TEST_F(SpoolLogTest, KeptRowsGoInFirstInOrderWithTheirOwnTimes) {
  const LogSettings away = Refused();
  EXPECT_EQ(LogAt(1, away), LogOutcome::kNotOnline);
  EXPECT_EQ(LogAt(2, away), LogOutcome::kNotOnline);
  ASSERT_EQ(Spooled().size(), 2u);
  EXPECT_EQ(LogAt(3, Settings()), LogOutcome::kWritten);
  EXPECT_EQ(Query("SELECT DatumTijd FROM PV_2026 ORDER BY Teller"),
            (Rows{{"2026-03-07 14:05:01"}, {"2026-03-07 14:05:02"}, {"2026-03-07 14:05:03"}}));
  EXPECT_TRUE(Spooled().empty());
  EXPECT_EQ(LogAt(4, Settings()), LogOutcome::kWritten);  // no row twice
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "4");
}

TEST_F(SpoolLogTest, AServerGoingAwayMidReplayKeepsWhatItDidNotTake) {
  {
    Spool spool(spool_dir, "Zolder", "PV_2026");
    for (int i = 0; i < 250; ++i) {
      ASSERT_TRUE(spool.Append("2026-03-07 13:" + std::to_string(10 + i / 60) + ":" +
                               std::to_string(10 + i % 50) + "\t7\t" + std::to_string(i) +
                               "\t1\t1\t1\t1\t1\t1\t1"));
    }
  }
  test::ScriptedServer server;
  int inserts = 0;
  std::thread t([&] {
    if (!server.AcceptAndLogin()) return;
    for (std::string cmd; !(cmd = server.ReadCommand()).empty();) {
      if (cmd == "SHOW TABLES") {
        server.SendResultHead("Tables_in_d");
        server.SendRow("PV_2026");
        server.SendEndOfRows();
      } else if (cmd.rfind("INSERT INTO `PV_2026`", 0) == 0 && ++inserts == 2) {
        server.listener.CloseClient();  // gone after taking the first batch
        return;
      } else {
        server.SendPacket(test::Bytes{0, 1, 0, 2, 0, 0, 0});
      }
    }
  });
  LogSettings s = Settings();
  s.SqlServer.Assign("127.0.0.1");
  s.SqlPort.Assign(server.listener.port_text());
  EXPECT_EQ(LogAt(30, s), LogOutcome::kNotOnline);
  t.join();
  const auto left = Spooled();
  ASSERT_EQ(left.size(), 51u);  // 50 not taken, then the new row
  EXPECT_EQ(left.front().substr(20, 6), "7\t200\t");
  EXPECT_EQ(left.back().substr(0, 19), "2026-03-07 14:05:30");
  // The spool of the earlier version had no destination: its rest goes to
  // the next server that takes it. The new row belongs to the server that
  // went away, and waits for it.
  EXPECT_EQ(LogAt(31, Settings()), LogOutcome::kWritten);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026"), "51");
  EXPECT_EQ(Value("SELECT Tmp FROM PV_2026 ORDER BY Teller LIMIT 1"), "200.00");
  EXPECT_EQ(Value("SELECT DatumTijd FROM PV_2026 ORDER BY Teller DESC LIMIT 1"),
            "2026-03-07 14:05:31");
  const auto waiting = Spooled();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().substr(0, 19), "2026-03-07 14:05:30");
}

}  // namespace
}  // namespace tamrix::log
