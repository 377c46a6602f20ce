#include "core/log/log.h"

#include <array>
#include <cstdio>

#include "core/block/number_text.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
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

int Run(const LogSettings& s, const LogTarget& target, std::span<const std::string_view> values,
        char decimal_separator) {
  if (s.SqlServer.empty() || s.SqlPort.empty() || s.SqlUser.empty() || s.SqlDatabase.empty()) {
    return kLogNoSetup;
  }
  // Refused before any traffic: a name we would otherwise have to paste into SQL,
  // a port that is no number, or values that do not fit the layout.
  std::uint16_t port = 0;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) || !platform::ParsePort(s.SqlPort.view(), port) ||
      values.size() != ValueCount(target.layout)) {
    return kLogNotOnline;
  }

  mysql::Connection conn;
  mysql::ConnectParams params;
  params.host = s.SqlServer.view();
  params.port = s.SqlPort.view();
  params.user = s.SqlUser.view();
  params.password = s.SqlPassword.view();
  params.database = s.SqlDatabase.view();
  params.connect_timeout_ms = target.connect_timeout_ms;
  params.read_timeout_ms = target.connect_timeout_ms;
  if (!conn.Connect(params)) return kLogNotOnline;

  // From here on every failure ends the call with status 1 after closing;
  // what earlier statements did stays done.
  struct QuitOnExit {
    mysql::Connection& c;
    ~QuitOnExit() { c.Quit(); }
  } quit{conn};

  // The table check: the current database's tables, compared without regard
  // to case. The row then goes to the table under the name the server listed,
  // so it also lands on a server whose table names are case-sensitive.
  std::string table(s.TableName.view());
  const mysql::QueryResult tables = conn.Query("SHOW TABLES");
  if (!tables.ok) return kLogNotOnline;
  bool present = false;
  for (const auto& row : tables.result.rows) {
    if (!present && !row.empty() && row[0] && EqualNoCase(*row[0], table)) {
      present = true;
      table = *row[0];
    }
  }
  if (!present && !conn.Query(CreateTableStatement(target.layout, table)).ok) return kLogNotOnline;

  // The interval goes to the first row of the configuration table. With
  // CLIENT_FOUND_ROWS the UPDATE counts matched rows, so 0 means "no row".
  const std::string_view config = ConfigTable(target.layout);
  std::string sql = "UPDATE ";
  sql += config;
  sql += " SET mpInterval = ";
  mysql::AppendQuoted(sql, s.Interval.view(), conn.no_backslash_escapes());
  sql += " LIMIT 1";
  const mysql::QueryResult update = conn.Query(sql);
  if (!update.ok) return kLogNotOnline;
  bool empty = update.info.affected_rows == 0;
  if (empty && !(conn.capabilities() & mysql::kClientFoundRows)) {
    std::string probe = "SELECT 1 FROM ";
    probe += config;
    probe += " LIMIT 1";
    const mysql::QueryResult any = conn.Query(probe);
    if (!any.ok) return kLogNotOnline;
    empty = any.result.rows.empty();
  }
  if (empty) {
    sql = "INSERT INTO ";
    sql += config;
    sql += " (mpInterval) VALUES (";
    mysql::AppendQuoted(sql, s.Interval.view(), conn.no_backslash_escapes());
    sql += ")";
    if (!conn.Query(sql).ok) return kLogNotOnline;
  }

  // The row: one INSERT with its column list; the table is never read.
  const auto columns = ColumnNames(target.layout);
  sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += columns[i];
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
  if (!conn.Query(sql).ok) return kLogNotOnline;
  return kLogOk;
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
      sql += table;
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

int LogMeasurement(const LogSettings& settings, const LogTarget& target,
                   std::span<const std::string_view> values, char decimal_separator) noexcept {
  try {
    return Run(settings, target, values, decimal_separator);
  } catch (...) {
    return kLogNotOnline;  // out of memory: the row was not written
  }
}

}  // namespace tamrix::log
