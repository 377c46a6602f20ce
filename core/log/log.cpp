#include "core/log/log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "core/block/number_text.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/files.h"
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

/// One row as the spool keeps it and the INSERT sends it: the date and time,
/// then the sensor id and the values as SQL numbers ("" for NULL), joined by tabs.
std::optional<std::string> RowFields(const LogSettings& s, std::span<const std::string_view> values,
                                     char decimal_separator, const platform::LocalDateTime& now) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  std::string row = stamp;
  std::string number;
  auto add = [&](std::string_view text) {
    row += '\t';
    if (text.empty()) return true;
    number.clear();
    if (!AppendNumber(number, text, decimal_separator)) return false;
    row += number;
    return true;
  };
  if (!add(s.SensorId.view())) return std::nullopt;
  for (const std::string_view v : values) {
    if (!add(v)) return std::nullopt;
  }
  return row;
}

/// "(...)" of one row for a VALUES list.
void AppendRow(std::string& sql, std::string_view row) {
  sql += "('";
  std::size_t tab = row.find('\t');
  sql += row.substr(0, tab);  // the date and time: digits, '-', ':' and a blank
  sql += '\'';
  while (tab != std::string_view::npos) {
    row.remove_prefix(tab + 1);
    tab = row.find('\t');
    const std::string_view field = row.substr(0, tab);
    sql += ", ";
    sql += field.empty() ? std::string_view("NULL") : field;
  }
  sql += ')';
}

std::string InsertHead(const LogTarget& target, std::string_view table) {
  std::string sql = "INSERT INTO ";
  AppendName(sql, table);
  sql += " (";
  const auto columns = ColumnNames(target.layout);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  sql += ") VALUES ";
  return sql;
}

/// Whether a failure is one that waiting can fix: the server could not be
/// reached, went away, or said it is shutting down, full or busy. Refused
/// logins, unknown databases and statements the server rejects are not.
bool WaitingMayFix(const mysql::Connection& conn) {
  switch (conn.failure()) {
    case mysql::Failure::kUnreachable:
      return true;
    case mysql::Failure::kServer:
      switch (conn.server_error_code()) {
        case 1040:  // too many connections
        case 1053:  // server shutdown in progress
        case 1205:  // lock wait timeout
        case 1213:  // deadlock
        case 1290:  // running read-only (maintenance, a replica being switched)
        case 1927:  // connection killed
        case 4031:  // disconnected for inactivity
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// Spooled rows go in in batches of this many, each one INSERT.
constexpr std::size_t kReplayBatchRows = 200;

struct WriteResult {
  int status = kLogNotOnline;
  bool row_placed = false;  ///< written, or queued in the spool behind older rows
  /// A cause that is not the connection's own error (which Run takes from it).
  const char* cause = nullptr;
};

WriteResult Write(mysql::Connection& conn, const LogSettings& s, const LogTarget& target,
                  std::span<const std::string_view> values, const std::optional<std::string>& row,
                  Spool* spool, LogReport* report) {
  WriteResult out;
  std::string interval;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) || values.size() != ValueCount(target.layout) ||
      !platform::HostTextToUtf8(s.Interval.view(), interval)) {
    out.cause = "table name, values or interval text unusable";
    return out;
  }
  if (!conn.Query(kStrictSession, kSmallResult).ok) return out;

  // The table check: the current database's tables, compared without regard
  // to case. The row then goes to the table under the name the server listed,
  // so it also lands on a server whose table names are case-sensitive.
  std::string table(s.TableName.view());
  TableFinder finder(table);
  if (!conn.Query("SHOW TABLES", kTableListLimits, &finder).ok) return out;
  if (finder.found()) {
    table = finder.listed_name();
  } else if (!conn.Query(CreateTableStatement(target.layout, table), kSmallResult).ok) {
    return out;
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
  if (!update.ok) return out;
  bool empty = update.info.affected_rows == 0;
  if (empty && !(conn.capabilities() & mysql::kClientFoundRows)) {
    std::string probe = "SELECT 1 FROM ";
    AppendName(probe, config);
    probe += " LIMIT 1";
    const mysql::QueryResult any = conn.Query(probe, kSmallResult);
    if (!any.ok) return out;
    empty = any.result.rows.empty();
  }
  if (empty) {
    sql = "INSERT INTO ";
    AppendName(sql, config);
    sql += " (`mpInterval`) VALUES (";
    mysql::AppendQuoted(sql, interval, conn.no_backslash_escapes());
    sql += ")";
    if (!conn.Query(sql, kSmallResult).ok) return out;
  }
  if (!row) {  // a value that is no number: nothing is written
    out.cause = "a reading value is no number";
    return out;
  }

  // Rows kept while the server was away go in first, oldest first, each batch
  // leaving the spool only once the server has taken it. A long backlog is
  // sent over several calls, never more than half of this call's time.
  const std::string head = InsertHead(target, table);
  if (spool != nullptr) {
    const int budget_ms = std::max(0, conn.remaining_ms() / 2);
    const platform::Deadline stop = platform::Deadline::In(budget_ms);
    while (!spool->empty()) {
      if (stop.expired()) {
        out.row_placed = spool->Append(*row);  // behind the older rows, for the next call
        out.status = out.row_placed ? kLogOk : kLogNotOnline;
        if (report != nullptr) {
          report->kept = out.row_placed;
          report->dropped += spool->dropped();
        }
        if (!out.row_placed) out.cause = "cannot keep the row in the spool";
        return out;
      }
      const Spool::Batch batch = spool->Next(kReplayBatchRows);
      if (!batch.rows.empty()) {
        sql = head;
        for (std::size_t i = 0; i < batch.rows.size(); ++i) {
          if (i != 0) sql += ", ";
          AppendRow(sql, batch.rows[i]);
        }
        if (!conn.Query(sql, kSmallResult).ok) return out;
      }
      if (!spool->Taken(batch.end)) {
        out.cause = "cannot mark the replayed rows as taken in the spool";
        return out;
      }
      if (report != nullptr) report->replayed += batch.rows.size();
    }
  }

  sql = head;
  AppendRow(sql, *row);
  if (!conn.Query(sql, kSmallResult).ok) return out;
  out.status = kLogOk;
  out.row_placed = true;
  return out;
}

std::string g_spool_directory_for_testing;
bool g_spool_directory_set = false;

std::string SpoolDirectory() {
  if (g_spool_directory_set) return g_spool_directory_for_testing;
  const std::string state = platform::StateDirectory();
  return state.empty() ? std::string() : state + "/spool";
}

// The password in any of its forms, taken out of a text that goes to the
// diagnostics channel: no server or socket error should carry it, and this
// makes sure none can.
void HidePassword(std::string& text, std::string_view password) {
  if (password.empty()) return;
  for (std::size_t at = 0; (at = text.find(password, at)) != std::string::npos;) {
    text.replace(at, password.size(), "***");
    at += 3;
  }
}

void HidePasswordIn(LogReport& report, const LogSettings& s) {
  std::string utf8;
  const bool converted = platform::HostTextToUtf8(s.SqlPassword.view(), utf8);
  for (std::string* text : {&report.cause, &report.spool_fault}) {
    HidePassword(*text, s.SqlPassword.view());
    if (converted) HidePassword(*text, utf8);
  }
  std::fill(utf8.begin(), utf8.end(), '\0');
}

int Run(const LogSettings& s, const LogTarget& target, std::span<const std::string_view> values,
        char decimal_separator, LogReport& report) {
  if (s.SqlServer.empty() || s.SqlPort.empty() || s.SqlUser.empty() || s.SqlDatabase.empty()) {
    report.cause = "server, port, user or database text empty";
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
    if (!mysql::IsPlainIdentifier(s.TableName.view())) {
      report.cause =
          "table name \"" + std::string(s.TableName.view()) + "\" is not letters, digits, _ and $";
    } else if (port == 0) {
      report.cause = "port \"" + std::string(s.SqlPort.view()) + "\" is no number 1 to 65535";
    } else if (values.size() != ValueCount(target.layout)) {
      report.cause = "wrong number of values";
    } else {
      report.cause = "user, password, database or interval text cannot be sent as UTF-8";
    }
    return kLogNotOnline;
  }
  // The row carries the time of the reading, also when it is written later.
  const platform::LocalDateTime now = g_now != nullptr ? g_now() : platform::Now();
  const std::optional<std::string> row = RowFields(s, values, decimal_separator, now);
  std::optional<Spool> spool;
  if (!target.spool_name.empty()) {
    const std::string directory = SpoolDirectory();
    if (!directory.empty()) spool.emplace(directory, target.spool_name, s.TableName.view());
  }
  auto keep = [&]() {
    if (!spool || !row) return;
    if (!spool->Append(*row)) {
      report.spool_fault = "cannot keep the row in " + spool->path();
    } else {
      report.kept = true;
      report.dropped += spool->dropped();
    }
  };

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
  if (!connected) {
    report.cause = conn.error();
    if (WaitingMayFix(conn)) keep();
    return kLogNotOnline;
  }

  // From here on every failure ends the call with status 1 after closing;
  // what earlier statements did stays done.
  struct QuitOnExit {
    mysql::Connection& c;
    ~QuitOnExit() { c.Quit(); }
  } quit{conn};
  const WriteResult result =
      Write(conn, s, target, values, row, spool ? &*spool : nullptr, &report);
  if (result.status != kLogOk) {
    report.cause = result.cause != nullptr ? std::string(result.cause) : conn.error();
    if (report.cause.empty()) report.cause = "the server did not take the row";
  }
  if (!result.row_placed && WaitingMayFix(conn)) keep();
  return result.status;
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

void SetSpoolDirectoryForTesting(const std::string* directory) {
  g_spool_directory_set = directory != nullptr;
  g_spool_directory_for_testing = directory != nullptr ? *directory : std::string();
}

int WriteOverConnection(mysql::Connection& conn, const LogSettings& settings, const LogTarget& target,
                        std::span<const std::string_view> values, char decimal_separator) noexcept {
  try {
    const platform::LocalDateTime now = g_now != nullptr ? g_now() : platform::Now();
    return Write(conn, settings, target, values,
                 RowFields(settings, values, decimal_separator, now), nullptr, nullptr)
        .status;
  } catch (...) {
    return kLogNotOnline;
  }
}

std::string LogReport::Line() const {
  std::string line = cause;
  auto add = [&line](std::string_view part) {
    if (!line.empty()) line += "; ";
    line += part;
  };
  if (!spool_fault.empty()) add(spool_fault);
  if (kept) add("the row is kept in the spool");
  if (dropped > 0) add("spool full: " + std::to_string(dropped) + " oldest rows dropped");
  if (replayed > 0) add(std::to_string(replayed) + " rows replayed from the spool");
  return line;
}

int LogMeasurement(const LogSettings& settings, const LogTarget& target,
                   std::span<const std::string_view> values, char decimal_separator,
                   LogReport* report) noexcept {
  try {
    LogReport local;
    LogReport& r = report != nullptr ? *report : local;
    r = LogReport{};
    const int status = Run(settings, target, values, decimal_separator, r);
    HidePasswordIn(r, settings);
    return status;
  } catch (...) {
    if (report != nullptr) {
      try {
        *report = LogReport{};
        report->cause = "out of memory";
      } catch (...) {
      }
    }
    return kLogNotOnline;  // out of memory: the row was not written
  }
}

}  // namespace tamrix::log
