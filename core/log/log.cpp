#include "core/log/log.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/block/number_text.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/host_text.h"
#include "core/platform/tcp_client.h"

namespace tamrix::log {
namespace {

constexpr std::array<std::string_view, 14> kInverterLines = {
    "CREATE TABLE &Mtime",
    "(",
    "DatumTijd datetime(0),",
    "SensorID  decimal(9,2),",
    "Tmp       decimal(9,2) not null,",
    "EToday    decimal(9,2) not null,",
    "VPV       decimal(9,2) not null,",
    "IPV       decimal(9,2) not null,",
    "PAC       decimal(9,2) not null,",
    "VAC       decimal(9,2) not null,",
    "ETOT      decimal(9,2) not null,",
    "ETIM      decimal(9,2) not null,",
    "Teller int PRIMARY KEY AUTO_INCREMENT",
    ");",
};

constexpr std::array<std::string_view, 26> kMeterLines = {
    "CREATE TABLE &Mtime",
    "(",
    "DatumTijd datetime(0),",
    "sensorid decimal(9,2),",
    "M181     decimal(9,2) not null,",
    "M182     decimal(9,2) not null,",
    "M281     decimal(9,2) not null,",
    "M282     decimal(9,2) not null,",
    "M170     decimal(9,2) not null,",
    "M270     decimal(9,2) not null,",
    "M3270    decimal(9,2) not null,",
    "M5270    decimal(9,2) not null,",
    "M7270    decimal(9,2) not null,",
    "M3170    decimal(9,2) not null,",
    "M5170    decimal(9,2) not null,",
    "M7170    decimal(9,2) not null,",
    "M2170    decimal(9,2) not null,",
    "M4170    decimal(9,2) not null,",
    "M6170    decimal(9,2) not null,",
    "M2270    decimal(9,2) not null,",
    "M4270    decimal(9,2) not null,",
    "M6270    decimal(9,2) not null,",
    "Gas      decimal(9,2) not null,",
    "Tar      decimal(9,2) not null,",
    "Teller   int PRIMARY KEY AUTO_INCREMENT",
    ");",
};

constexpr std::array<std::string_view, 10> kInverterColumns = {
    "DatumTijd", "SensorID", "Tmp", "EToday", "VPV", "IPV", "PAC", "VAC", "ETOT", "ETIM"};
constexpr std::array<std::string_view, 22> kMeterColumns = {
    "DatumTijd", "sensorid", "M181",  "M182",  "M281",  "M282",  "M170",  "M270",
    "M3270",     "M5270",    "M7270", "M3170", "M5170", "M7170", "M2170", "M4170",
    "M6170",     "M2270",    "M4270", "M6270", "Gas",   "Tar"};

NowFunction g_now = nullptr;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// A value text as an SQL number: validated as a decimal written with
/// `separator`, then sent with "." exactly as written (no rounding through
/// binary floating point). Empty: NULL. False for anything that is no number.
bool AppendNumber(std::string& sql, std::string_view text, char separator) {
  if (text.empty()) {
    sql += "NULL";
    return true;
  }
  double ignored = 0;
  if (!block::ParseDecimal(text, separator, ignored)) return false;
  if (text.front() == '+') text.remove_prefix(1);
  for (const char c : text) sql.push_back(c == separator ? '.' : c);
  return true;
}

/// A name we validated as a plain identifier, quoted so that names such as
/// 1e1_2026 (which MySQL would read as a number) still name a table.
void AppendName(std::string& sql, std::string_view name) {
  sql.push_back('`');
  sql += name;
  sql.push_back('`');
}

/// Reads the table list as a stream and keeps only whether our table (or its
/// twin under another letter case) is there, and under which name.
class TableFinder final : public mysql::RowSink {
 public:
  explicit TableFinder(std::string_view wanted) : wanted_(wanted) {}
  void Row(std::span<const std::optional<std::string>> cells) override {
    if (found_ || cells.empty() || !cells[0] || !EqualNoCase(*cells[0], wanted_)) return;
    found_ = true;
    listed_name_ = *cells[0];
  }
  bool found() const noexcept { return found_; }
  const std::string& listed_name() const noexcept { return listed_name_; }

 private:
  std::string_view wanted_;
  bool found_ = false;
  std::string listed_name_;
};

// A database of a few thousand tables is large; this leaves ample room and
// still bounds what a server can make one log call read.
constexpr mysql::ResultLimits kTableListLimits{100000, 8u << 20, 1};
// Every other statement answers with an OK, or (the probe) one row.
constexpr mysql::ResultLimits kSmallResult{4, 16u << 10, 1};

// A server that is not strict clips a value that does not fit its column
// (a counter above 9999999.99, an interval longer than its column) and only
// warns: the row would be stored wrong and reported as written. Made strict
// for our session, such a value fails the statement instead. A server that is
// strict already stays as it was.
constexpr std::string_view kStrictSession =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES'))";

int Write(mysql::Connection& conn, const LogSettings& s, const LogTarget& target,
          std::span<const std::string_view> values, char decimal_separator) {
  std::string interval;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) || values.size() != ValueCount(target.layout) ||
      !platform::HostTextToUtf8(s.Interval.view(), interval)) {
    return kLogNotOnline;
  }
  if (!conn.Query(kStrictSession, kSmallResult).ok) return kLogNotOnline;

  // The table check: the current database's tables, compared without regard
  // to case. The row then goes to the table under the name the server listed,
  // so it also lands on a server whose table names are case-sensitive.
  std::string table(s.TableName.view());
  TableFinder finder(table);
  if (!conn.Query("SHOW TABLES", kTableListLimits, &finder).ok) return kLogNotOnline;
  if (finder.found() && mysql::IsPlainIdentifier(finder.listed_name())) {
    table = finder.listed_name();
  } else if (!finder.found() && !conn.Query(CreateTableStatement(target.layout, table), kSmallResult).ok) {
    return kLogNotOnline;
  }

  // The interval goes to the first row of the configuration table. With
  // CLIENT_FOUND_ROWS the UPDATE counts matched rows, so 0 means "no row".
  const std::string_view config = ConfigTable(target.layout);
  std::string sql = "UPDATE ";
  AppendName(sql, config);
  sql += " SET `mpInterval` = ";
  mysql::AppendQuoted(sql, interval, conn.no_backslash_escapes());
  sql += " LIMIT 1";
  const mysql::QueryResult update = conn.Query(sql, kSmallResult);
  if (!update.ok) return kLogNotOnline;
  bool empty = update.info.affected_rows == 0;
  if (empty && !(conn.capabilities() & mysql::kClientFoundRows)) {
    std::string probe = "SELECT 1 FROM ";
    AppendName(probe, config);
    probe += " LIMIT 1";
    const mysql::QueryResult any = conn.Query(probe, kSmallResult);
    if (!any.ok) return kLogNotOnline;
    empty = any.result.rows.empty();
  }
  if (empty) {
    sql = "INSERT INTO ";
    AppendName(sql, config);
    sql += " (`mpInterval`) VALUES (";
    mysql::AppendQuoted(sql, interval, conn.no_backslash_escapes());
    sql += ")";
    if (!conn.Query(sql, kSmallResult).ok) return kLogNotOnline;
  }

  // The row: one INSERT with its column list; the table is never read.
  const auto columns = ColumnNames(target.layout);
  sql = "INSERT INTO ";
  AppendName(sql, table);
  sql += " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  const platform::LocalDateTime now = g_now != nullptr ? g_now() : platform::Now();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "'%04d-%02d-%02d %02d:%02d:%02d'", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  sql += ") VALUES (";
  sql += stamp;
  sql += ", ";
  if (!AppendNumber(sql, s.SensorId.view(), decimal_separator)) return kLogNotOnline;
  for (const std::string_view v : values) {
    sql += ", ";
    if (!AppendNumber(sql, v, decimal_separator)) return kLogNotOnline;
  }
  sql += ")";
  if (!conn.Query(sql, kSmallResult).ok) return kLogNotOnline;
  return kLogOk;
}

int Run(const LogSettings& s, const LogTarget& target, std::span<const std::string_view> values,
        char decimal_separator) {
  if (s.SqlServer.empty() || s.SqlPort.empty() || s.SqlUser.empty() || s.SqlDatabase.empty()) {
    return kLogNoSetup;
  }
  // Refused before any traffic: a name we would otherwise have to paste into SQL,
  // a port that is no number, values that do not fit the layout, or texts that
  // cannot be sent as UTF-8.
  std::uint16_t port = 0;
  std::string user, password, database, interval;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) || !platform::ParsePort(s.SqlPort.view(), port) ||
      values.size() != ValueCount(target.layout) || !platform::HostTextToUtf8(s.SqlUser.view(), user) ||
      !platform::HostTextToUtf8(s.SqlPassword.view(), password) ||
      !platform::HostTextToUtf8(s.SqlDatabase.view(), database) ||
      !platform::HostTextToUtf8(s.Interval.view(), interval)) {
    return kLogNotOnline;
  }

  mysql::Connection conn;
  mysql::ConnectParams params;
  params.host = s.SqlServer.view();
  params.port = s.SqlPort.view();
  params.user = user;
  params.password = password;
  params.database = database;
  // One deadline for the whole call: the connect time-out for the connection
  // and the login, the same again for every statement after it together.
  params.connect_timeout_ms = target.connect_timeout_ms;
  params.read_timeout_ms = target.connect_timeout_ms;
  const bool connected = conn.Connect(params);
  std::fill(password.begin(), password.end(), '\0');
  if (!connected) return kLogNotOnline;

  // From here on every failure ends the call with status 1 after closing;
  // what earlier statements did stays done.
  struct QuitOnExit {
    mysql::Connection& c;
    ~QuitOnExit() { c.Quit(); }
  } quit{conn};
  return Write(conn, s, target, values, decimal_separator);
}

}  // namespace

std::size_t ValueCount(Layout layout) noexcept {
  return ColumnNames(layout).size() - 2;
}

std::span<const std::string_view> ColumnNames(Layout layout) noexcept {
  if (layout == Layout::kMeter) return kMeterColumns;
  return kInverterColumns;
}

std::string CreateTableStatement(Layout layout, std::string_view table) {
  const std::span<const std::string_view> lines =
      layout == Layout::kMeter ? std::span<const std::string_view>(kMeterLines)
                               : std::span<const std::string_view>(kInverterLines);
  std::string sql;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) sql += "\r\n";
    std::string_view line = lines[i];
    for (std::size_t at; (at = line.find("&Mtime")) != std::string_view::npos;) {
      sql += line.substr(0, at);
      AppendName(sql, table);
      line.remove_prefix(at + 6);
    }
    sql += line;
  }
  return sql;
}

std::string_view ConfigTable(Layout layout) noexcept {
  return layout == Layout::kMeter ? "tamrix_config_P1" : "tamrix_config_col";
}

void SetNowForTesting(NowFunction now) noexcept { g_now = now; }

int WriteOverConnection(mysql::Connection& conn, const LogSettings& settings, const LogTarget& target,
                        std::span<const std::string_view> values, char decimal_separator) noexcept {
  try {
    return Write(conn, settings, target, values, decimal_separator);
  } catch (...) {
    return kLogNotOnline;
  }
}

int LogMeasurement(const LogSettings& settings, const LogTarget& target,
                   std::span<const std::string_view> values, char decimal_separator) noexcept {
  try {
    return Run(settings, target, values, decimal_separator);
  } catch (...) {
    return kLogNotOnline;  // out of memory: the row was not written
  }
}

}  // namespace tamrix::log
