#include "core/log/log.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/log/opening.h"
#include "core/log/refusal.h"
#include "core/log/row.h"
#include "core/log/spool.h"
#include "core/log/waiting.h"
#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "core/platform/deadline.h"
#include "core/platform/files.h"
#include "core/platform/host_text.h"
#include "core/platform/tcp_client.h"

namespace tamrix::log {
namespace {

NowFunction g_now = nullptr;
std::string g_spool_directory_for_testing;
bool g_spool_directory_set = false;

platform::LocalDateTime ReadingTime() {
  return g_now != nullptr ? g_now() : platform::Now();
}

std::string SpoolDirectory() {
  if (g_spool_directory_set) return g_spool_directory_for_testing;
  const std::string state = platform::StateDirectory();
  return state.empty() ? std::string() : state + "/spool";
}

/// The row's table: the base name and the year of the row's own time, or the
/// name as given.
std::string TableFor(const LogSettings& s, const platform::LocalDateTime& when) {
  if (!s.yearly) return std::string(s.TableName.view());
  return std::string(s.TableBase.view()) + "_" + std::to_string(when.year);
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

/// The call's hold on the plug-in's spool, taken before the connection,
/// because the opening statements depend on the rows waiting.
struct SpoolHold {
  SpoolAccess access;
  std::optional<SpoolLock> lock;
  bool spooling() const { return !access.directory.empty(); }
};

void TakeSpool(SpoolHold& hold, const LogTarget& target, LogReport& report) {
  hold.lock.emplace(hold.access.directory, hold.access.plugin, LockWaitMs(target));
  hold.access.locked = hold.lock->held();
  switch (hold.lock->state()) {
    case SpoolLock::State::kHeld: {
      // Rows other calls could not put in the spool go in before anything else.
      std::string fault;
      if (!TakeSideRows(hold.access.directory, hold.access.plugin, fault, report.dropped)) {
        report.spool_fault = fault;
      }
      MoveWaitingRows(hold.access.directory, hold.access.plugin, report);
      break;
    }
    case SpoolLock::State::kUnwritable:
      report.unwritable_folder = hold.access.directory;
      break;
    case SpoolLock::State::kBusy:
      break;
  }
}

/// Keeps the row for a later call: in the spool, in a side file while another
/// process holds the spool, in memory only when neither can be written (a
/// folder that cannot be written, a full disk).
void Keep(SpoolHold& hold, KeptRow row, LogReport& report) {
  const SpoolAccess& a = hold.access;
  if (a.locked) {
    Spool spool(a.directory, a.plugin, row);
    if (!spool.Keep(row)) {
      // A full disk: the row waits in memory, and goes into the spool at the
      // first call that finds room.
      report.spool_fault = "cannot keep the row in " + spool.path() + ": it waits in memory";
      WaitInMemory(a.plugin, std::move(row), report);
      report.waiting_in_memory = WaitingInMemory(a.plugin);
      return;
    }
    report.kept = true;
    report.uncertain = row.uncertain;
    report.dropped += spool.dropped();
    return;
  }
  if (hold.lock && hold.lock->state() == SpoolLock::State::kBusy &&
      WriteSideRow(a.directory, a.plugin, row)) {
    report.kept = true;
    report.uncertain = row.uncertain;
    report.side_rows = CountSideRows(a.directory, a.plugin);
    return;
  }
  report.unwritable_folder = a.directory;
  WaitInMemory(a.plugin, std::move(row), report);
}

block::LogOutcome Run(const LogSettings& s, const LogTarget& target,
                      std::span<const std::string_view> values, char decimal_separator,
                      LogReport& report) {
  // Every wait of the call comes out of this: the lock, the side files, the
  // connection and the login share the first half, the statements the second.
  const platform::Deadline first_half = platform::Deadline::In(target.connect_timeout_ms);
  if (s.SqlServer.empty() || s.SqlPort.empty() || s.SqlUser.empty() || s.SqlDatabase.empty()) {
    report.cause = "server, port, user or database text empty";
    return block::LogOutcome::kNoSetup;
  }
  // The row carries the time of the reading, also when it is written later,
  // and goes to the table of that time's year.
  const platform::LocalDateTime now = ReadingTime();
  const std::string table = TableFor(s, now);
  // Refused before any traffic: a name we would otherwise have to paste into SQL,
  // a port that is no number, values that do not fit the layout, or texts that
  // cannot be sent as UTF-8.
  std::uint16_t port = 0;
  std::string user, password, database, interval;
  if (!mysql::IsPlainIdentifier(table) || !platform::ParsePort(s.SqlPort.view(), port) ||
      values.size() != target.layout.value_count() ||
      !platform::HostTextToUtf8(s.SqlUser.view(), user) ||
      !platform::HostTextToUtf8(s.SqlPassword.view(), password) ||
      !platform::HostTextToUtf8(s.SqlDatabase.view(), database) ||
      !platform::HostTextToUtf8(s.Interval.view(), interval)) {
    if (!mysql::IsPlainIdentifier(table)) {
      report.cause = "table name \"" + table + "\" is not letters, digits, _ and $";
    } else if (port == 0) {
      report.cause = "port \"" + std::string(s.SqlPort.view()) + "\" is no number 1 to 65535";
    } else if (values.size() != target.layout.value_count()) {
      report.cause = "wrong number of values";
    } else {
      report.cause = "user, password, database or interval text cannot be sent as UTF-8";
    }
    return block::LogOutcome::kNotOnline;
  }
  const std::optional<std::string> row = RowFields(s, values, decimal_separator, now);
  SpoolHold hold;
  if (!target.spool_name.empty()) {
    hold.access.directory = SpoolDirectory();
    hold.access.plugin = target.spool_name;
  }
  // A kept row belongs to its server and database, and goes nowhere else.
  hold.access.destination = DestinationKey(s.SqlServer.view(), port, database);
  if (hold.spooling()) TakeSpool(hold, target, report);
  const SpoolAccess* spool_access = hold.spooling() ? &hold.access : nullptr;

  mysql::Connection conn;
  mysql::ConnectParams params;
  params.multi_statements = true;  // the opening statements go as one chain
  params.host = s.SqlServer.view();
  params.port = s.SqlPort.view();
  params.user = user;
  params.password = password;
  params.database = database;
  params.connect_timeout_ms = std::max(1, first_half.remaining_ms());
  params.read_timeout_ms = target.connect_timeout_ms;

  // The opening statements go with the login where the server allows it; an
  // interval the two quoting modes write differently waits for the greeting.
  Opening opening(target, table, row, spool_access, interval, false);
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

  auto keep = [&](bool uncertain, std::optional<std::uint64_t> floor) {
    if (!hold.spooling() || !row) return;
    Keep(hold, KeptRow{table, hold.access.destination, *row, uncertain, floor}, report);
  };
  block::LogOutcome status = block::LogOutcome::kNotOnline;
  if (!connected) {
    report.cause = conn.error();
    report.timed_out = conn.failure() == mysql::Failure::kTimeout;
    // The row went with a login whose answer was lost: the server may have it.
    const bool uncertain =
        opening.insert_now && opened.size() == opening.chain.size() && !opened.back().not_run;
    if (uncertain || KeepFor(conn)) keep(uncertain, opening.floor);
  } else {
    const WriteResult result =
        Write(conn, target, row, spool_access, &report, opening, std::move(opened));
    status = result.status;
    if (result.status != block::LogOutcome::kWritten) {
      report.cause = result.cause != nullptr ? std::string(result.cause) : conn.error();
      if (report.cause.empty()) report.cause = "the server did not take the row";
      report.timed_out = result.cause == nullptr && conn.failure() == mysql::Failure::kTimeout;
    }
    if (!result.row_placed && (result.row_uncertain || KeepFor(conn)))
      keep(result.row_uncertain, result.floor);
  }
  // Rows that wait in memory are said in every call while they wait, also
  // when this call's row itself found its place.
  if (hold.spooling()) report.waiting_in_memory = WaitingInMemory(hold.access.plugin);
  return status;
}

}  // namespace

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
    const platform::LocalDateTime now = ReadingTime();
    const std::string table = TableFor(settings, now);
    if (!mysql::IsPlainIdentifier(table) || values.size() != target.layout.value_count())
      return block::LogOutcome::kNotOnline;
    const std::optional<std::string> row = RowFields(settings, values, decimal_separator, now);
    std::string interval;
    if (!platform::HostTextToUtf8(settings.Interval.view(), interval))
      return block::LogOutcome::kNotOnline;
    Opening opening(target, table, row, nullptr, interval, conn.no_backslash_escapes());
    return Write(conn, target, row, nullptr, nullptr, opening, {}).status;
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
  if (!unwritable_folder.empty()) {
    add("the spool folder " + unwritable_folder + " cannot be written");
  }
  if (!spool_fault.empty()) add(spool_fault);
  if (kept) {
    add(uncertain ? "the row may have reached the server: it is kept in the spool and looked for "
                    "there before it is sent again"
                  : "the row is kept in the spool");
  }
  if (side_rows > 0) {
    add("the spool is in use by another process: " + std::to_string(side_rows) +
        " rows wait in side files beside it");
  }
  if (waiting_in_memory > 0) {
    add(std::to_string(waiting_in_memory) + " rows wait in memory");
  }
  if (memory_dropped > 0) {
    add(std::to_string(memory_dropped) + " oldest rows waiting in memory dropped");
  }
  if (dropped > 0) add("spool full: " + std::to_string(dropped) + " oldest rows dropped");
  if (replayed > 0) add(std::to_string(replayed) + " rows replayed from the spool");
  if (set_aside > 0) add(std::to_string(set_aside) + " rows set aside in " + rejects_path);
  return line;
}

SpoolSummary SummarizeSpool(std::string_view plugin, std::string_view table_base,
                            std::size_t limit) noexcept {
  SpoolSummary summary;
  try {
    summary.folder = SpoolDirectory();
    if (summary.folder.empty()) {
      summary.state = SpoolSummary::State::kNoFolder;
      return summary;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(summary.folder, ec)) return summary;
    // Between steps no block of ours holds it; another process may.
    const SpoolLock lock(summary.folder, plugin, 0);
    if (lock.state() == SpoolLock::State::kUnwritable) {
      summary.state = SpoolSummary::State::kUnwritable;
      return summary;
    }
    summary.side = CountSideRows(summary.folder, plugin);
    if (!lock.held()) {
      summary.state = SpoolSummary::State::kBusy;
      return summary;
    }
    const std::string prefix = table_base.empty() ? std::string() : std::string(table_base) + "_";
    for (const WaitingSpool& w : Spool::Waiting(summary.folder, plugin)) {
      if (!w.table.starts_with(prefix)) continue;
      const std::size_t n =
          Spool(summary.folder, plugin, w.table, w.destination).Next(limit).rows.size();
      summary.rows += n;
      summary.more = summary.more || n == limit;
    }
  } catch (...) {
  }
  return summary;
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
