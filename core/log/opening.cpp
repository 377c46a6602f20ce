#include "core/log/opening.h"

#include <algorithm>

#include "core/log/key_floor.h"
#include "core/log/refusal.h"
#include "core/log/replay.h"
#include "core/log/row.h"
#include "core/mysql/server_errors.h"
#include "core/mysql/table_name.h"

namespace tamrix::log {
namespace {

// A server that is not strict clips a value that does not fit its column
// (a counter above 9999999.99, an interval longer than its column) and only
// warns: the row would be stored wrong and reported as written. Made strict
// for our session, such a value fails the statement instead. A server that is
// strict already stays as it was.
constexpr std::string_view kStrictSession =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES'))";

/// A row the server refused for its content can never go in, so it is set
/// aside where the user can find it instead of waiting in front of others.
void SetAsideRefused(const mysql::Connection& conn, const Opening& o, const SpoolAccess* access,
                     LogReport* report, const std::string& row) {
  if (!RefusedForContent(conn) || access == nullptr || !access->locked || report == nullptr) return;
  Spool spool(access->directory, access->plugin, o.table, access->destination);
  SetAside(spool, row, conn.error(), *report);
}

/// The name the row's table has on the server, made with the layout when
/// missing; nullopt when the server refused or went away.
std::optional<std::string> FindOrMakeTable(mysql::Connection& conn, const LogTarget& target,
                                           Opening& o, bool listed_already) {
  if (!listed_already && !conn.Query("SHOW TABLES", kTableListLimits, &o.finder).ok) {
    return std::nullopt;
  }
  if (const auto listed = o.finder.listed(o.wanted.size() - 1)) return *listed;
  if (!conn.Query(CreateTableStatement(target.layout, o.table), kSmallResult).ok) {
    return std::nullopt;
  }
  ForgetKeys(o.destination, o.table);
  return o.table;
}

/// The configuration table without a row: the interval goes in as its first.
bool AddIntervalRowWhenNone(mysql::Connection& conn, const Opening& o,
                            const mysql::QueryResult& updated) {
  bool empty = updated.info.affected_rows == 0;
  if (empty && !(conn.capabilities() & mysql::kClientFoundRows)) {
    std::string probe = "SELECT 1 FROM ";
    AppendName(probe, o.config);
    probe += " LIMIT 1";
    const mysql::QueryResult any = conn.Query(probe, kSmallResult);
    if (!any.ok) return false;
    empty = any.result.rows.empty();
  }
  if (!empty) return true;
  std::string sql = "INSERT INTO ";
  AppendName(sql, o.config);
  sql += " (`mpInterval`) VALUES (";
  mysql::AppendQuoted(sql, o.interval, conn.no_backslash_escapes());
  sql += ")";
  return conn.Query(sql, kSmallResult).ok;
}

enum class Backlog { kSent, kBehind, kFailed };

/// Rows kept earlier go in first, each table's into its own table, the
/// table whose oldest row is oldest first. A long backlog is sent over
/// several calls, never more than half of this call's time.
Backlog SendBacklog(mysql::Connection& conn, const LogTarget& target, Opening& o,
                    const std::string& table, const SpoolAccess& access, LogReport& report) {
  ReplayContext c{conn, target.layout, access.destination,
                  platform::Deadline::In(std::max(0, conn.remaining_ms() / 2)), report};
  for (std::size_t i = 0; i < o.spooled.size(); ++i) {
    const WaitingSpool& w = o.spooled[i];
    const bool current = w.table == o.table;
    std::string name = current ? table : w.table;
    // Another year's table the server refuses (it may not be created, a
    // user changed it): its rows wait, the others still go in.
    auto skip_other_table = [&] {
      if (current || conn.failure() != mysql::Failure::kServer || !conn.connected()) return false;
      if (report.spool_fault.empty()) {
        report.spool_fault = "the rows kept for " + w.table + " wait: " + conn.error();
      }
      return true;
    };
    if (!current) {
      if (const auto listed = o.finder.listed(i)) {
        name = *listed;
      } else if (!conn.Query(CreateTableStatement(target.layout, name), kSmallResult).ok) {
        if (skip_other_table()) continue;
        return Backlog::kFailed;
      } else {
        ForgetKeys(access.destination, name);
      }
    }
    Spool spool(access.directory, access.plugin, w.table, w.destination);
    const Replay r = ReplayTable(c, spool, name);
    if (r == Replay::kFailed) {
      if (skip_other_table()) continue;
      return Backlog::kFailed;
    }
    if (r == Replay::kSpoolFault) {
      // Without a record of what is being sent, a lost answer could store
      // rows twice: the backlog waits, the new row (with its own time) goes in.
      if (report.spool_fault.empty()) {
        report.spool_fault = "cannot record in the spool which rows are sent: " + spool.path() +
                             " waits until it can";
      }
      return Backlog::kSent;
    }
    if (r == Replay::kOutOfTime) {
      const bool behind =
          !Spool(access.directory, access.plugin, o.table, access.destination).empty() ||
          !Spool(access.directory, access.plugin, o.table).empty();
      return behind ? Backlog::kBehind : Backlog::kSent;
    }
  }
  return Backlog::kSent;
}

}  // namespace

void TableFinder::Row(std::span<const std::optional<std::string>> cells) {
  if (cells.empty() || !cells[0]) return;
  // An exact name wins over one listed earlier in another letter case.
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    const mysql::NameMatch match = mysql::MatchTableName(*cells[0], wanted_[i]);
    if (match == mysql::NameMatch::kExact ||
        (match == mysql::NameMatch::kOtherCase && !listed_[i])) {
      listed_[i] = *cells[0];
    }
  }
}

Opening::Opening(const LogTarget& target, std::string_view row_table,
                 const std::optional<std::string>& row, const SpoolAccess* access,
                 std::string_view interval_text, bool no_backslash_escapes)
    : table(row_table),
      interval(interval_text),
      config(target.layout.config_table),
      destination(access != nullptr ? access->destination : std::string()),
      spooled(SpooledFor(access)),
      wanted(Wanted(spooled, table)),
      finder(wanted),
      floor(KnownKeyFloor(destination, table)) {
  QuoteInterval(no_backslash_escapes);
  insert_now = spooled.empty() && row.has_value() && floor.has_value();
  chain.push_back({kStrictSession, kSmallResult});
  if (insert_now) {
    insert = InsertHead(target.layout, table);
    AppendRow(insert, *row);
  } else {
    tables_at_ = chain.size();
    chain.push_back({"SHOW TABLES", kTableListLimits, &finder});
  }
  update_at_ = chain.size();
  chain.push_back({update, kSmallResult});
  if (insert_now) {
    insert_at_ = chain.size();
    chain.push_back({insert, kSmallResult});
  }
}

std::vector<WaitingSpool> Opening::SpooledFor(const SpoolAccess* access) {
  if (access == nullptr || !access->locked) return {};
  return Spool::WaitingFor(access->directory, access->plugin, access->destination);
}

std::vector<std::string> Opening::Wanted(const std::vector<WaitingSpool>& spooled,
                                         std::string_view table) {
  std::vector<std::string> wanted;
  for (const WaitingSpool& w : spooled) wanted.push_back(w.table);
  wanted.emplace_back(table);
  return wanted;
}

void Opening::QuoteInterval(bool no_backslash_escapes) {
  update = "UPDATE ";
  AppendName(update, config);
  update += " SET `mpInterval` = ";
  mysql::AppendQuoted(update, interval, no_backslash_escapes);
  update += " LIMIT 1";
  std::string other_quoting;
  mysql::AppendQuoted(other_quoting, interval, !no_backslash_escapes);
  session_neutral = update.ends_with(other_quoting + " LIMIT 1");
  if (update_at_ != 0 && update_at_ < chain.size()) chain[update_at_].sql = update;
}

Opening::Answers Opening::Read(const std::vector<mysql::QueryResult>& opened) const {
  return Answers{opened[0], insert_now ? nullptr : &opened[tables_at_], opened[update_at_],
                 insert_now ? &opened[insert_at_] : nullptr};
}

WriteResult Write(mysql::Connection& conn, const LogTarget& target,
                  const std::optional<std::string>& row, const SpoolAccess* access,
                  LogReport* report, Opening& o, std::vector<mysql::QueryResult> opened) {
  WriteResult out;
  out.floor = o.floor;
  if (opened.empty()) opened = conn.QueryChain(o.chain);
  const Opening::Answers a = o.Read(opened);
  bool inserted = false;
  if (a.insert != nullptr) {
    inserted = a.insert->ok;
    out.row_placed = inserted;
    if (inserted) NoteKey(o.destination, o.table, a.insert->info.last_insert_id);
    // Sent, no answer: the server may have it.
    out.row_uncertain = !a.insert->ok && !a.insert->server_error && !a.insert->not_run;
    // Refused for its content: the only failure in the chain is the row's own.
    if (a.insert->server_error && a.insert->error.code != mysql::er::kNoSuchTable) {
      SetAsideRefused(conn, o, access, report, *row);
      return out;
    }
  }
  if (!a.strict.ok || (a.tables != nullptr && !a.tables->ok)) return out;

  std::string table = o.table;
  if (!inserted) {
    const std::optional<std::string> found = FindOrMakeTable(conn, target, o, a.tables != nullptr);
    if (!found) return out;
    table = *found;
  }
  if (!a.update.ok) {
    // The table is there for when the setup is fixed; the interval's failure is the one to tell.
    if (a.update.server_error) conn.NoteRefusal(a.update.error);
    return out;
  }
  if (!AddIntervalRowWhenNone(conn, o, a.update)) return out;
  if (inserted) {
    out.status = block::LogOutcome::kWritten;
    return out;
  }
  if (!row) {  // a value that is no number: nothing is written
    out.cause = "a reading value is no number";
    return out;
  }

  if (access != nullptr && access->locked && report != nullptr) {
    const Backlog b = SendBacklog(conn, target, o, table, *access, *report);
    if (b == Backlog::kFailed) return out;
    if (b == Backlog::kBehind) {  // the new row waits behind the older rows of its table
      Spool spool(access->directory, access->plugin, o.table, access->destination);
      out.row_placed = spool.Append(*row);
      report->dropped += spool.dropped();
      report->kept = out.row_placed;
      out.status = out.row_placed ? block::LogOutcome::kWritten : block::LogOutcome::kNotOnline;
      if (!out.row_placed) out.cause = "cannot keep the row in the spool";
      return out;
    }
  }

  // A number below the row before it goes out, so that a lost answer is
  // resolved by reading the rows since, not the table.
  if (!out.floor) {
    out.floor = AskKeyFloor(conn, target.layout, o.destination, table);
    if (!conn.connected()) return out;
  }
  std::string insert = InsertHead(target.layout, table);
  AppendRow(insert, *row);
  if (const mysql::QueryResult r = conn.Query(insert, kSmallResult); r.ok) {
    NoteKey(o.destination, table, r.info.last_insert_id);
    out.status = block::LogOutcome::kWritten;
    out.row_placed = true;
    return out;
  }
  // Sent, no answer: the server may have it.
  out.row_uncertain = ConnectionLost(conn);
  SetAsideRefused(conn, o, access, report, *row);
  return out;
}

}  // namespace tamrix::log
