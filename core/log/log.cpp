#include "core/log/log.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/block/number_text.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/files.h"
#include "core/platform/host_text.h"
#include "core/platform/tcp_client.h"

namespace tamrix::log {
namespace {

NowFunction g_now = nullptr;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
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

/// Reads the table list as a stream and keeps only whether the tables we
/// want (or their twins under another letter case) are there, and under which name.
class TableFinder final : public mysql::RowSink {
 public:
  explicit TableFinder(const std::vector<std::string>& wanted)
      : wanted_(wanted), listed_(wanted.size()) {}
  void Row(std::span<const std::optional<std::string>> cells) override {
    if (cells.empty() || !cells[0]) return;
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (!listed_[i] && EqualNoCase(*cells[0], wanted_[i])) listed_[i] = *cells[0];
    }
  }
  /// The name the server listed for wanted[i], if it did.
  const std::optional<std::string>& listed(std::size_t i) const { return listed_[i]; }

 private:
  const std::vector<std::string>& wanted_;
  std::vector<std::optional<std::string>> listed_;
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

std::string InsertHead(const TableLayout& layout, std::string_view table) {
  std::string sql = "INSERT INTO ";
  AppendName(sql, table);
  sql += " (";
  const auto columns = layout.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  sql += ") VALUES ";
  return sql;
}

/// Whether a failure is one that waiting can fix: the server could not be
/// reached, went away, or said it is shutting down, full or busy.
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

/// The server is there but its setup refuses us: a user can fix that in a
/// minute, so the rows wait for it like for a server that is away.
bool SetupMayFix(const mysql::Connection& conn) {
  if (conn.failure() != mysql::Failure::kServer) return false;
  switch (conn.server_error_code()) {
    case 1044:  // access denied to the database
    case 1045:  // access denied (user or password)
    case 1049:  // unknown database
    case 1142:  // a statement denied to the user (CREATE, INSERT, UPDATE)
    case 1143:  // a column denied to the user
    case 1146:  // table missing (the configuration table)
    case 1054:  // unknown column (mpInterval missing)
      return true;
    default:
      return false;
  }
}

bool KeepFor(const mysql::Connection& conn) {
  return WaitingMayFix(conn) || SetupMayFix(conn);
}

/// The server refused a row for what it holds: sending it again can never
/// succeed, so it must not stay in front of the rows behind it.
bool RefusedForContent(const mysql::Connection& conn) {
  if (conn.failure() != mysql::Failure::kServer) return false;
  switch (conn.server_error_code()) {
    case 1048:  // a NOT NULL column given NULL
    case 1062:  // a duplicate of a unique key the user added
    case 1064:  // no SQL (a damaged field)
    case 1136:  // value count does not match the columns
    case 1263:  // NULL for a NOT NULL column in a multi-row INSERT
    case 1264:  // out of range for the column
    case 1265:  // data truncated
    case 1292:  // incorrect date or time value
    case 1365:  // division by 0
    case 1366:  // incorrect value for the column
    case 1367:  // illegal value
    case 1406:  // data too long
    case 1690:  // value out of range in an expression
    case 4025:  // a CHECK constraint the user added
      return true;
    default:
      return false;
  }
}

// Spooled rows go in in batches of this many, each one INSERT.
constexpr std::size_t kReplayBatchRows = 200;
// ER_NO_SUCH_TABLE
constexpr std::uint16_t kNoSuchTable = 1146;
// Rows of one plug-in that wait in memory while another process holds its spool.
constexpr std::size_t kMemoryRows = 1000;

/// "[-+]digits[.digits]" with at least one digit: the only field texts a
/// spooled row may hand to an INSERT.
bool IsNumberText(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  bool digits = false, point = false;
  for (const char c : t) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool IsDateTimeText(std::string_view t) {
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool ok = kForm[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kForm[i];
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view row) {
  std::vector<std::string_view> fields;
  for (std::size_t tab; (tab = row.find('\t')) != std::string_view::npos;
       row.remove_prefix(tab + 1)) {
    fields.push_back(row.substr(0, tab));
  }
  fields.push_back(row);
  return fields;
}

/// Why a spooled row cannot be an INSERT's row for `layout`; empty when it can.
/// Checked before the row is pasted into a statement: a spool file is only a
/// file, and what it holds must never become SQL of its own.
std::string RowFault(std::string_view row, const TableLayout& layout) {
  const std::vector<std::string_view> fields = SplitFields(row);
  const std::size_t wanted = layout.columns.size();
  if (fields.size() != wanted) {
    return std::to_string(fields.size()) + " fields where the table takes " +
           std::to_string(wanted);
  }
  if (!IsDateTimeText(fields[0])) return "the date and time is not YYYY-MM-DD hh:mm:ss";
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!fields[i].empty() && !IsNumberText(fields[i])) return "a field is no number";
  }
  return {};
}

/// A number text as a decimal(9,2) column shows it: rounded to two decimals,
/// half away from zero, no leading zeros, no sign on zero.
std::string AsStored(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const std::size_t point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
  std::string digits(whole);
  for (std::size_t i = 0; i < 2; ++i) digits.push_back(i < fraction.size() ? fraction[i] : '0');
  if (fraction.size() > 2 && fraction[2] >= '5') {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 3);
  digits.erase(0, first);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  digits.insert(digits.end() - 2, '.');
  const bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero) ? "-" + digits : digits;
}

// A NULL cell, which no field text can be.
constexpr char kNullCell[] = "\\N";

/// A row's identity as the server would hand it back: the date and time, then
/// every field as its column shows it.
std::string StoredKey(std::string_view row) {
  std::string key;
  const std::vector<std::string_view> fields = SplitFields(row);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) key += '\t';
    if (i == 0) {
      key += fields[i];
    } else if (fields[i].empty()) {
      key += kNullCell;
    } else {
      key += AsStored(fields[i]);
    }
  }
  return key;
}

/// Counts the server's rows that match the rows we look for, each at most as
/// often as we look for it: two equal readings are two rows.
class MatchCounter final : public mysql::RowSink {
 public:
  explicit MatchCounter(std::map<std::string, std::size_t> wanted) : wanted_(std::move(wanted)) {}
  void Row(std::span<const std::optional<std::string>> cells) override {
    key_.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i != 0) key_ += '\t';
      key_ += cells[i] ? std::string_view(*cells[i]) : std::string_view(kNullCell);
    }
    const auto it = wanted_.find(key_);
    if (it == wanted_.end() || it->second == 0) return;
    --it->second;
    ++found_[key_];
  }
  std::map<std::string, std::size_t>& found() { return found_; }

 private:
  std::map<std::string, std::size_t> wanted_, found_;
  std::string key_;
};

// What the check for rows already there may read: every row of the rows'
// time span, streamed and never kept, so only time bounds it in practice.
constexpr mysql::ResultLimits kMatchLimits{5'000'000, std::size_t{1} << 30, 1};

struct Item {
  std::string_view row;
  std::uint64_t end;  ///< the spool offset after it
  bool uncertain;     ///< it may already be on the server
};

/// Asks the server which of the uncertain items it has already and takes those
/// out of `items`. False when the question failed (the connection's error says why).
bool DropItemsAlreadyThere(mysql::Connection& conn, const TableLayout& layout,
                           std::string_view table, std::vector<Item>& items) {
  std::map<std::string, std::size_t> wanted;
  std::string_view first, last;
  for (const Item& item : items) {
    if (!item.uncertain) continue;
    ++wanted[StoredKey(item.row)];
    const std::string_view stamp = item.row.substr(0, item.row.find('\t'));
    if (first.empty() || stamp < first) first = stamp;
    if (last.empty() || stamp > last) last = stamp;
  }
  if (wanted.empty()) return true;
  std::string sql = "SELECT ";
  const auto columns = layout.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  sql += " FROM ";
  AppendName(sql, table);
  sql += " WHERE ";
  AppendName(sql, columns[0]);
  // The stamps passed IsDateTimeText: digits, '-', ':' and a blank.
  sql += " BETWEEN '" + std::string(first) + "' AND '" + std::string(last) + "'";
  MatchCounter counter(std::move(wanted));
  if (!conn.Query(sql, kMatchLimits, &counter).ok) return false;
  std::map<std::string, std::size_t>& found = counter.found();
  std::erase_if(items, [&](const Item& item) {
    if (!item.uncertain) return false;
    const auto it = found.find(StoredKey(item.row));
    if (it == found.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
  return true;
}

enum class Replay {
  kDone,        ///< the spool is empty (or holds nothing that can be read)
  kOutOfTime,   ///< the budget ran out: the rest waits for the next call
  kSpoolFault,  ///< the spool cannot record what is sent: nothing more is sent from it
  kFailed,      ///< the connection or the server failed (the connection says why)
};

struct ReplayContext {
  mysql::Connection& conn;
  const TableLayout& layout;
  platform::Deadline stop;
  LogReport& report;
};

bool SetAside(Spool& spool, std::string_view row, std::string_view reason, ReplayContext& c) {
  if (!spool.SetAside(row, reason)) {
    c.report.spool_fault = "cannot set a refused row aside in " + spool.rejects_path();
    return false;
  }
  ++c.report.set_aside;
  c.report.rejects_path = spool.rejects_path();
  return true;
}

/// A batch the server refused for a row's content: each row alone, so that only
/// the bad ones are set aside.
Replay SendOneByOne(ReplayContext& c, Spool& spool, std::string_view table, const std::string& head,
                    std::vector<Item>& items) {
  // A table that does not undo a failed statement (MyISAM) keeps the rows
  // before the bad one: look for them first.
  for (Item& item : items) item.uncertain = true;
  if (!DropItemsAlreadyThere(c.conn, c.layout, table, items)) return Replay::kFailed;
  for (const Item& item : items) {
    if (!spool.Sending(item.end)) return Replay::kSpoolFault;
    std::string sql = head;
    AppendRow(sql, item.row);
    if (c.conn.Query(sql, kSmallResult).ok) {
      ++c.report.replayed;
    } else if (!RefusedForContent(c.conn)) {
      return Replay::kFailed;
    } else if (!SetAside(spool, item.row, c.conn.error(), c)) {
      return Replay::kSpoolFault;
    }
    if (!spool.Taken(item.end)) return Replay::kSpoolFault;
  }
  return Replay::kDone;
}

/// Sends the rows of one table's spool, oldest first, each batch leaving the
/// spool only once the server has taken it.
Replay ReplayTable(ReplayContext& c, Spool& spool, std::string_view table) {
  const std::string head = InsertHead(c.layout, table);
  std::optional<std::uint64_t> last_end;
  while (!spool.empty()) {
    if (c.stop.expired()) return Replay::kOutOfTime;
    const Spool::Batch batch = spool.Next(kReplayBatchRows);
    // Nothing read past the last batch (a line still cut, a file that will
    // not read): never go round again on the same bytes.
    if (last_end && batch.end <= *last_end) return Replay::kDone;
    last_end = batch.end;
    std::vector<Item> items;
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
      const std::string fault = RowFault(batch.rows[i], c.layout);
      if (!fault.empty()) {
        if (!SetAside(spool, batch.rows[i], fault, c)) return Replay::kSpoolFault;
        continue;
      }
      items.push_back({batch.rows[i], batch.ends[i], i < batch.uncertain});
    }
    if (!DropItemsAlreadyThere(c.conn, c.layout, table, items)) return Replay::kFailed;
    if (!items.empty()) {
      if (!spool.Sending(batch.end)) return Replay::kSpoolFault;
      std::string sql = head;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) sql += ", ";
        AppendRow(sql, items[i].row);
      }
      if (c.conn.Query(sql, kSmallResult).ok) {
        c.report.replayed += items.size();
      } else if (!RefusedForContent(c.conn)) {
        return Replay::kFailed;
      } else if (items.size() == 1) {
        if (!SetAside(spool, items[0].row, c.conn.error(), c)) return Replay::kSpoolFault;
      } else if (const Replay r = SendOneByOne(c, spool, table, head, items); r != Replay::kDone) {
        return r;
      }
    }
    if (!spool.Taken(batch.end)) return Replay::kSpoolFault;
  }
  return Replay::kDone;
}

/// Where this call may keep rows.
struct SpoolAccess {
  std::string directory;
  std::string_view plugin;
  bool locked = false;  ///< this call holds the plug-in's spool lock
};

struct WriteResult {
  block::LogOutcome status = block::LogOutcome::kNotOnline;
  bool row_placed = false;  ///< written, or queued in the spool behind older rows
  /// The row's INSERT went out and its answer never came.
  bool row_uncertain = false;
  /// A cause that is not the connection's own error (which Run takes from it).
  const char* cause = nullptr;
};

/// A row the server refused for its content can never go in, so it is set
/// aside where the user can find it instead of waiting in front of others.
void SetAsideRefused(const mysql::Connection& conn, const LogSettings& s, const SpoolAccess* access,
                     LogReport* report, const std::string& row) {
  if (!RefusedForContent(conn) || access == nullptr || !access->locked || report == nullptr) return;
  Spool spool(access->directory, access->plugin, s.TableName.view());
  if (spool.SetAside(row, conn.error())) {
    ++report->set_aside;
    report->rejects_path = spool.rejects_path();
  }
}

/// The statements a call opens with, and what reads their answers. The
/// interval goes to the first row of the configuration table (with
/// CLIENT_FOUND_ROWS the UPDATE counts matched rows, so 0 means "no row").
///
/// Round trips are most of a call's time, so the statements go out as one
/// chain that the server runs in order and stops at the first failure, just
/// as if each waited for the one before: the strict session first (so the
/// rest run strict), then the interval, then the row. When no older rows must
/// go in before it, the row goes straight into the table as named; only when
/// the server has no such table is the list asked for, the name taken as
/// listed (a server may compare names by case) or the table made, and the row
/// sent again. With rows waiting, the list comes first, for their tables too.
struct Opening {
  Opening(const LogSettings& s, const LogTarget& target, const std::optional<std::string>& row,
          const SpoolAccess* access, std::string_view interval_text, bool no_backslash_escapes)
      : interval(interval_text),
        config(target.layout.config_table),
        spooled(SpooledTables(access)),
        wanted(Wanted(spooled, s)),
        finder(wanted) {
    QuoteInterval(no_backslash_escapes);
    insert_now = spooled.empty() && row.has_value();
    chain.push_back({kStrictSession, kSmallResult});
    if (insert_now) {
      insert = InsertHead(target.layout, s.TableName.view());
      AppendRow(insert, *row);
    } else {
      chain.push_back({"SHOW TABLES", kTableListLimits, &finder});
    }
    update_at = chain.size();
    chain.push_back({update, kSmallResult});
    if (insert_now) chain.push_back({insert, kSmallResult});
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  /// The spools with rows waiting, oldest first: last year's table too.
  static std::vector<std::string> SpooledTables(const SpoolAccess* access) {
    std::vector<std::string> spooled;
    if (access != nullptr && access->locked) {
      for (std::string& t : Spool::Tables(access->directory, access->plugin)) {
        if (mysql::IsPlainIdentifier(t)) spooled.push_back(std::move(t));
      }
    }
    return spooled;
  }
  static std::vector<std::string> Wanted(const std::vector<std::string>& spooled,
                                         const LogSettings& s) {
    std::vector<std::string> wanted = spooled;
    wanted.emplace_back(s.TableName.view());
    return wanted;
  }

  /// Writes the interval's UPDATE for the server's way of quoting texts.
  void QuoteInterval(bool no_backslash_escapes) {
    update = "UPDATE ";
    AppendName(update, config);
    update += " SET `mpInterval` = ";
    mysql::AppendQuoted(update, interval, no_backslash_escapes);
    update += " LIMIT 1";
    std::string other_quoting;
    mysql::AppendQuoted(other_quoting, interval, !no_backslash_escapes);
    session_neutral = update.ends_with(other_quoting + " LIMIT 1");
    if (update_at < chain.size()) chain[update_at].sql = update;
  }

  std::string interval;  ///< as sent: UTF-8
  std::string_view config;
  std::vector<std::string> spooled;
  /// The table check: the current database's tables, compared without regard
  /// to case, so rows also land on a server whose names are case-sensitive.
  std::vector<std::string> wanted;
  TableFinder finder;
  std::string update, insert;
  bool insert_now = false;
  std::vector<mysql::Statement> chain;
  std::size_t update_at = 0;  ///< the UPDATE's place in the chain
  /// The chain reads the same whichever way the server quotes texts, so it
  /// may be written before the server's greeting tells.
  bool session_neutral = false;
};

/// Writes the row after `opening`; `opened` holds its answers when the chain
/// already went out with the login, else it is sent here.
WriteResult Write(mysql::Connection& conn, const LogSettings& s, const LogTarget& target,
                  std::span<const std::string_view> values, const std::optional<std::string>& row,
                  const SpoolAccess* access, LogReport* report, Opening& opening,
                  std::vector<mysql::QueryResult> opened) {
  WriteResult out;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) ||
      values.size() != target.layout.value_count()) {
    out.cause = "table name or values unusable";
    return out;
  }
  const std::string& interval = opening.interval;
  const std::vector<std::string>& spooled = opening.spooled;
  const std::vector<std::string>& wanted = opening.wanted;
  TableFinder& finder = opening.finder;
  const std::string_view config = target.layout.config_table;
  const bool insert_now = opening.insert_now;
  if (opened.empty()) opened = conn.QueryChain(opening.chain);
  const mysql::QueryResult& updated = opened[insert_now ? 1 : 2];
  bool inserted = false;
  if (insert_now) {
    const mysql::QueryResult& r = opened[2];
    inserted = r.ok;
    out.row_placed = inserted;
    // Sent, no answer: the server may have it.
    out.row_uncertain = !r.ok && !r.server_error && !r.not_run;
    // Refused for its content: the only failure in the chain is the row's own.
    if (r.server_error && r.error.code != kNoSuchTable) {
      SetAsideRefused(conn, s, access, report, *row);
      return out;
    }
  }
  if (!opened[0].ok || (!insert_now && !opened[1].ok)) return out;

  std::string table(s.TableName.view());
  if (!inserted) {
    if (insert_now && !conn.Query("SHOW TABLES", kTableListLimits, &finder).ok) return out;
    if (const auto listed = finder.listed(wanted.size() - 1)) {
      table = *listed;
    } else if (!conn.Query(CreateTableStatement(target.layout, table), kSmallResult).ok) {
      return out;
    }
  }
  if (!updated.ok) {
    // The table is there for when the setup is fixed; the interval's failure is the one to tell.
    if (updated.server_error) conn.NoteRefusal(updated.error);
    return out;
  }

  bool empty = updated.info.affected_rows == 0;
  if (empty && !(conn.capabilities() & mysql::kClientFoundRows)) {
    std::string probe = "SELECT 1 FROM ";
    AppendName(probe, config);
    probe += " LIMIT 1";
    const mysql::QueryResult any = conn.Query(probe, kSmallResult);
    if (!any.ok) return out;
    empty = any.result.rows.empty();
  }
  if (empty) {
    std::string sql = "INSERT INTO ";
    AppendName(sql, config);
    sql += " (`mpInterval`) VALUES (";
    mysql::AppendQuoted(sql, interval, conn.no_backslash_escapes());
    sql += ")";
    if (!conn.Query(sql, kSmallResult).ok) return out;
  }
  if (inserted) {
    out.status = block::LogOutcome::kWritten;
    return out;
  }
  if (!row) {  // a value that is no number: nothing is written
    out.cause = "a reading value is no number";
    return out;
  }

  // Rows kept earlier go in first, each table's into its own table, the
  // table whose oldest row is oldest first. A long backlog is sent over
  // several calls, never more than half of this call's time.
  bool behind_backlog = false;
  if (access != nullptr && access->locked && report != nullptr) {
    ReplayContext c{conn, target.layout,
                    platform::Deadline::In(std::max(0, conn.remaining_ms() / 2)), *report};
    for (std::size_t i = 0; i < spooled.size(); ++i) {
      const bool current = spooled[i] == s.TableName.view();
      std::string name = current ? table : spooled[i];
      // Another year's table the server refuses (it may not be created, a
      // user changed it): its rows wait, the others still go in.
      auto skip_other_table = [&] {
        if (current || conn.failure() != mysql::Failure::kServer || !conn.connected()) return false;
        if (report->spool_fault.empty()) {
          report->spool_fault = "the rows kept for " + spooled[i] + " wait: " + conn.error();
        }
        return true;
      };
      if (!current) {
        if (const auto listed = finder.listed(i)) {
          name = *listed;
        } else if (!conn.Query(CreateTableStatement(target.layout, name), kSmallResult).ok) {
          if (skip_other_table()) continue;
          return out;
        }
      }
      Spool spool(access->directory, access->plugin, spooled[i]);
      const Replay r = ReplayTable(c, spool, name);
      if (r == Replay::kFailed) {
        if (skip_other_table()) continue;
        return out;
      }
      if (r == Replay::kSpoolFault) {
        // Without a record of what is being sent, a lost answer could store
        // rows twice: the backlog waits, the new row (with its own time) goes in.
        if (report->spool_fault.empty()) {
          report->spool_fault = "cannot record in the spool which rows are sent: " + spool.path() +
                                " waits until it can";
        }
        break;
      }
      if (r == Replay::kOutOfTime) {
        behind_backlog = !Spool(access->directory, access->plugin, s.TableName.view()).empty();
        break;
      }
    }
  }
  if (behind_backlog) {  // the new row waits behind the older rows of its table
    Spool spool(access->directory, access->plugin, s.TableName.view());
    out.row_placed = spool.Append(*row);
    report->dropped += spool.dropped();
    report->kept = out.row_placed;
    out.status = out.row_placed ? block::LogOutcome::kWritten : block::LogOutcome::kNotOnline;
    if (!out.row_placed) out.cause = "cannot keep the row in the spool";
    return out;
  }

  std::string insert = InsertHead(target.layout, table);
  AppendRow(insert, *row);
  if (conn.Query(insert, kSmallResult).ok) {
    out.status = block::LogOutcome::kWritten;
    out.row_placed = true;
    return out;
  }
  // Sent, no answer: the server may have it.
  out.row_uncertain = conn.failure() == mysql::Failure::kUnreachable;
  SetAsideRefused(conn, s, access, report, *row);
  return out;
}

std::string g_spool_directory_for_testing;
bool g_spool_directory_set = false;

std::string SpoolDirectory() {
  if (g_spool_directory_set) return g_spool_directory_for_testing;
  const std::string state = platform::StateDirectory();
  return state.empty() ? std::string() : state + "/spool";
}

/// Rows of a plug-in that could not get its spool (another process held it),
/// waiting in memory for a call that gets it. Bounded: past kMemoryRows the
/// oldest go, counted.
struct WaitingRow {
  std::string table;
  std::string row;
  bool uncertain;
};
using WaitingRows = std::map<std::string, std::deque<WaitingRow>, std::less<>>;
/// Rows still waiting when the plug-in is unloaded cannot reach the spool any
/// more (the lock may not be waited for then): at least they are not lost unsaid.
struct WaitingRowsAtUnload : WaitingRows {
  ~WaitingRowsAtUnload() {
    for (const auto& [plugin, rows] : *this) {
      if (rows.empty()) continue;
      std::fprintf(stderr, "%s: log: %llu rows that waited in memory for the spool are lost\n",
                   plugin.c_str(), static_cast<unsigned long long>(rows.size()));
    }
  }
};
std::mutex g_waiting_mutex;
WaitingRowsAtUnload g_waiting;

void WaitInMemory(std::string_view plugin, std::string_view table, const std::string& row,
                  bool uncertain, LogReport& report) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  auto it = g_waiting.find(plugin);
  if (it == g_waiting.end())
    it = g_waiting.emplace(std::string(plugin), std::deque<WaitingRow>()).first;
  std::deque<WaitingRow>& rows = it->second;
  rows.push_back({std::string(table), row, uncertain});
  while (rows.size() > kMemoryRows) {
    rows.pop_front();
    ++report.memory_dropped;
  }
}

std::size_t WaitingInMemory(std::string_view plugin) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  const auto it = g_waiting.find(plugin);
  return it == g_waiting.end() ? 0 : it->second.size();
}

/// Moves the rows that waited in memory into their spools, oldest first.
void MoveWaitingRows(const SpoolAccess& access, LogReport& report) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  const auto it = g_waiting.find(access.plugin);
  if (it == g_waiting.end()) return;
  std::deque<WaitingRow>& rows = it->second;
  while (!rows.empty()) {
    const WaitingRow& w = rows.front();
    Spool spool(access.directory, access.plugin, w.table);
    if (!(w.uncertain ? spool.AppendUncertain(w.row) : spool.Append(w.row))) {
      report.spool_fault = "cannot keep the rows that waited in memory in " + spool.path();
      break;
    }
    report.dropped += spool.dropped();
    rows.pop_front();
  }
  if (rows.empty()) g_waiting.erase(it);
}

/// How long a call waits for another process to let go of the spool: a small
/// part of its time, so that the whole call stays within its deadline.
int LockWaitMs(const LogTarget& target) {
  return std::clamp(target.connect_timeout_ms / 3, 100, 2000);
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

block::LogOutcome Run(const LogSettings& s, const LogTarget& target,
                      std::span<const std::string_view> values, char decimal_separator,
                      LogReport& report) {
  if (s.SqlServer.empty() || s.SqlPort.empty() || s.SqlUser.empty() || s.SqlDatabase.empty()) {
    report.cause = "server, port, user or database text empty";
    return block::LogOutcome::kNoSetup;
  }
  // Refused before any traffic: a name we would otherwise have to paste into SQL,
  // a port that is no number, values that do not fit the layout, or texts that
  // cannot be sent as UTF-8.
  std::uint16_t port = 0;
  std::string user, password, database, interval;
  if (!mysql::IsPlainIdentifier(s.TableName.view()) ||
      !platform::ParsePort(s.SqlPort.view(), port) ||
      values.size() != target.layout.value_count() ||
      !platform::HostTextToUtf8(s.SqlUser.view(), user) ||
      !platform::HostTextToUtf8(s.SqlPassword.view(), password) ||
      !platform::HostTextToUtf8(s.SqlDatabase.view(), database) ||
      !platform::HostTextToUtf8(s.Interval.view(), interval)) {
    if (!mysql::IsPlainIdentifier(s.TableName.view())) {
      report.cause =
          "table name \"" + std::string(s.TableName.view()) + "\" is not letters, digits, _ and $";
    } else if (port == 0) {
      report.cause = "port \"" + std::string(s.SqlPort.view()) + "\" is no number 1 to 65535";
    } else if (values.size() != target.layout.value_count()) {
      report.cause = "wrong number of values";
    } else {
      report.cause = "user, password, database or interval text cannot be sent as UTF-8";
    }
    return block::LogOutcome::kNotOnline;
  }
  // The row carries the time of the reading, also when it is written later.
  const platform::LocalDateTime now = g_now != nullptr ? g_now() : platform::Now();
  const std::optional<std::string> row = RowFields(s, values, decimal_separator, now);
  SpoolAccess access;
  if (!target.spool_name.empty()) {
    access.directory = SpoolDirectory();
    access.plugin = target.spool_name;
  }
  const bool spooling = !access.directory.empty();

  mysql::Connection conn;
  mysql::ConnectParams params;
  params.multi_statements = true;  // the opening statements go as one chain
  params.host = s.SqlServer.view();
  params.port = s.SqlPort.view();
  params.user = user;
  params.password = password;
  params.database = database;
  // One deadline for the whole call: the connect time-out for the connection
  // and the login, the same again for every statement after it together.
  params.connect_timeout_ms = target.connect_timeout_ms;
  params.read_timeout_ms = target.connect_timeout_ms;
  // All of this call's spool work under the plug-in's lock, so that a second
  // host process never sends or trims the same rows. It is taken before the
  // connection, because the opening statements depend on the rows waiting.
  std::optional<SpoolLock> lock;
  if (spooling) {
    lock.emplace(access.directory, access.plugin, LockWaitMs(target));
    access.locked = lock->held();
    if (access.locked) MoveWaitingRows(access, report);
  }
  const SpoolAccess* spool_access = spooling ? &access : nullptr;

  // The opening statements go with the login where the server allows it; an
  // interval the two quoting modes write differently waits for the greeting.
  Opening opening(s, target, row, spool_access, interval, false);
  std::vector<mysql::QueryResult> opened;
  bool connected = false;
  if (opening.session_neutral) {
    opened = conn.ConnectAndRun(params, opening.chain);
    connected = conn.connected();
  } else {
    connected = conn.Connect(params);
    if (connected && conn.no_backslash_escapes()) opening.QuoteInterval(true);
  }
  std::fill(password.begin(), password.end(), '\0');
  // From here on every failure ends the call with status 1 after closing;
  // what earlier statements did stays done.
  const mysql::QuitOnExit quit(conn);

  // Keeps the row for a later call: in the spool, or in memory while another
  // process holds the spool.
  auto keep = [&](bool uncertain) {
    if (!spooling || !row) return;
    if (!access.locked) {
      WaitInMemory(access.plugin, s.TableName.view(), *row, uncertain, report);
      return;
    }
    Spool spool(access.directory, access.plugin, s.TableName.view());
    if (!(uncertain ? spool.AppendUncertain(*row) : spool.Append(*row))) {
      report.spool_fault = "cannot keep the row in " + spool.path();
    } else {
      report.kept = true;
      report.uncertain = uncertain;
      report.dropped += spool.dropped();
    }
  };

  block::LogOutcome status = block::LogOutcome::kNotOnline;
  if (!connected) {
    report.cause = conn.error();
    // The row went with a login whose answer was lost: the server may have it.
    const bool uncertain =
        opening.insert_now && opened.size() == opening.chain.size() && !opened.back().not_run;
    if (uncertain || KeepFor(conn)) keep(uncertain);
  } else {
    const WriteResult result =
        Write(conn, s, target, values, row, spool_access, &report, opening, std::move(opened));
    status = result.status;
    if (result.status != block::LogOutcome::kWritten) {
      report.cause = result.cause != nullptr ? std::string(result.cause) : conn.error();
      if (report.cause.empty()) report.cause = "the server did not take the row";
    }
    if (!result.row_placed && (result.row_uncertain || KeepFor(conn))) keep(result.row_uncertain);
  }
  if (spooling && !access.locked) report.waiting_in_memory = WaitingInMemory(access.plugin);
  return status;
}

}  // namespace

std::string CreateTableStatement(const TableLayout& layout, std::string_view table) {
  const std::span<const std::string_view> lines = layout.create_lines;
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

void SetNowForTesting(NowFunction now) noexcept {
  g_now = now;
}

void SetSpoolDirectoryForTesting(const std::string* directory) {
  g_spool_directory_set = directory != nullptr;
  g_spool_directory_for_testing = directory != nullptr ? *directory : std::string();
}

block::LogOutcome WriteOverConnection(mysql::Connection& conn, const LogSettings& settings,
                                      const LogTarget& target,
                                      std::span<const std::string_view> values,
                                      char decimal_separator) noexcept {
  try {
    const platform::LocalDateTime now = g_now != nullptr ? g_now() : platform::Now();
    const std::optional<std::string> row = RowFields(settings, values, decimal_separator, now);
    std::string interval;
    if (!platform::HostTextToUtf8(settings.Interval.view(), interval))
      return block::LogOutcome::kNotOnline;
    Opening opening(settings, target, row, nullptr, interval, conn.no_backslash_escapes());
    return Write(conn, settings, target, values, row, nullptr, nullptr, opening, {}).status;
  } catch (...) {
    return block::LogOutcome::kNotOnline;
  }
}

std::string LogReport::Line() const {
  std::string line = cause;
  auto add = [&line](std::string_view part) {
    if (!line.empty()) line += "; ";
    line += part;
  };
  if (!spool_fault.empty()) add(spool_fault);
  if (kept) {
    add(uncertain ? "the row may have reached the server: it is kept in the spool and looked for "
                    "there before it is sent again"
                  : "the row is kept in the spool");
  }
  if (waiting_in_memory > 0) {
    add("the spool is in use by another process: " + std::to_string(waiting_in_memory) +
        " rows wait in memory");
  }
  if (memory_dropped > 0) {
    add(std::to_string(memory_dropped) + " oldest rows waiting in memory dropped");
  }
  if (dropped > 0) add("spool full: " + std::to_string(dropped) + " oldest rows dropped");
  if (replayed > 0) add(std::to_string(replayed) + " rows replayed from the spool");
  if (set_aside > 0) add(std::to_string(set_aside) + " rows set aside in " + rejects_path);
  return line;
}

block::LogOutcome LogMeasurement(const LogSettings& settings, const LogTarget& target,
                                 std::span<const std::string_view> values, char decimal_separator,
                                 LogReport* report) noexcept {
  try {
    LogReport local;
    LogReport& r = report != nullptr ? *report : local;
    r = LogReport{};
    const block::LogOutcome status = Run(settings, target, values, decimal_separator, r);
    HidePasswordIn(r, settings);
    // Rows lost to a bound are said where an operator looks even without the
    // diagnostics channel.
    if (r.dropped > 0 || r.memory_dropped > 0) {
      std::fprintf(stderr,
                   "%.*s: log: %llu oldest kept rows dropped to stay within the spool's bound\n",
                   static_cast<int>(target.spool_name.size()), target.spool_name.data(),
                   static_cast<unsigned long long>(r.dropped + r.memory_dropped));
    }
    return status;
  } catch (...) {
    if (report != nullptr) {
      try {
        *report = LogReport{};
        report->cause = "out of memory";
      } catch (...) {
      }
    }
    return block::LogOutcome::kNotOnline;  // out of memory: the row was not written
  }
}

}  // namespace tamrix::log
