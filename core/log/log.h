// The measurement log: one reading becomes one row of the year's MySQL table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/block/cycle.h"
#include "core/block/text.h"
#include "core/platform/local_time.h"

namespace tamrix::mysql {
class Connection;
}

namespace tamrix::log {

/// Connection data, table and row identity, taken from the block's text pins.
/// One set per loaded plug-in, shared by its blocks.
struct LogSettings {
  block::FixedText SqlServer;
  block::FixedText SqlPort;
  block::FixedText SqlUser;
  block::FixedText SqlPassword;
  block::FixedText SqlDatabase;
  block::FixedText TableName;  ///< already carries "_" and the year; see yearly
  /// When set, each row goes to TableBase, "_" and the year of the row's own
  /// time, so a run that goes on past New Year starts the new year's table;
  /// TableName then only shows the name as the settings were read.
  block::FixedText TableBase;
  bool yearly = false;
  block::FixedText SensorId;
  block::FixedText Interval;
};

/// A block's table, handed to the log as data.
struct TableLayout {
  /// The column names in table order: the date-time and sensor id columns
  /// first, then one per value text (without Teller, which the server fills).
  std::span<const std::string_view> columns;
  /// The creating statement's lines, joined by CR LF; "&Mtime" stands for the
  /// table's name.
  std::span<const std::string_view> create_lines;
  /// The table whose first row holds the interval.
  std::string_view config_table;
  /// The column the server numbers each row in (AUTO_INCREMENT PRIMARY KEY):
  /// looking for a row that may already be there reads only the rows after a
  /// number known from before it was sent, never the whole table.
  std::string_view key_column;
  /// The decimals every number column keeps (decimal(9,2): 2), to compare a
  /// row with what the server hands back.
  unsigned stored_decimals;

  /// Number of value texts a row takes.
  constexpr std::size_t value_count() const noexcept { return columns.size() - 2; }
};

struct LogTarget {
  const TableLayout& layout;
  /// The connection and the login end within it, and all statements after
  /// them within the same time again; each plug-in sets its own.
  int connect_timeout_ms;
  /// The plug-in's name, which names its spool of rows the server could not
  /// take yet ("Zolder", ...); empty: no spool.
  std::string_view spool_name = {};
};

/// What one call did beyond its status, for the diagnostics channel (the
/// exports have no error result). Never holds the password.
struct LogReport {
  std::string cause;       ///< why the row was not written; empty when it was
  bool timed_out = false;  ///< the server did not answer within the call's time
  bool kept = false;       ///< the row was kept in the spool for a later call
  /// The row's INSERT went out but its answer never came: it is kept, and the
  /// next call asks the server whether it has it before sending it again.
  bool uncertain = false;
  std::string spool_fault;      ///< the spool could not keep the row or mark rows taken
  std::uint64_t replayed = 0;   ///< spooled rows the server took during this call
  std::uint64_t dropped = 0;    ///< oldest spooled rows dropped to keep the spool's bound
  std::uint64_t set_aside = 0;  ///< rows the server refused for what they hold
  std::string rejects_path;     ///< the file they went to
  /// Rows of this plug-in that wait in its memory because another process
  /// holds the spool; they go into the spool at the next call that gets it.
  std::uint64_t waiting_in_memory = 0;
  std::uint64_t memory_dropped = 0;  ///< rows that waited in memory, dropped to keep its bound
  /// Rows kept in side files because another process held the spool; the
  /// next call that gets the spool takes them in.
  std::uint64_t side_rows = 0;
  /// The spool folder cannot be written: its path (the rows wait in memory).
  std::string unwritable_folder;
  /// One line: the cause, then what happened in the spool; empty when there is nothing to say.
  std::string Line() const;
};

/// Connects, creates the table when missing, stores the interval in the
/// configuration table, appends one row, disconnects. Texts go to the server
/// as UTF-8.
///
/// Time: the whole call ends within twice the connect time-out, whatever the
/// server does, plus what the disk takes to keep the row afterwards. The wait
/// for the spool lock (at most a third of the connect time-out, at most 2 s),
/// taking in side files and the connection and login share the first half;
/// every statement after the login shares the second.
///
/// Rows: a refusal of the row for what it holds sets the row aside (the
/// spool's rejects file); every other failure (the server away, busy or full,
/// the setup refused, a time-out, a protocol fault) keeps a row with a usable
/// value set in the plug-in's spool (target.spool_name), for the row's own
/// destination: the server's host, port and database. It is written, with its
/// own time, at the next call to that destination that reaches the server,
/// before the new row; rows whose INSERT may have been taken are first looked
/// for on the server, so none is stored twice. The spool work runs under the
/// plug-in's spool lock; a call that cannot get it in time keeps its row in a
/// side file that needs no lock (in memory only when the folder cannot be
/// written), for the next call that gets the lock.
///
/// The row goes to the table of its own year when settings.yearly is set.
/// `values` are the value texts in the order of the layout's value columns,
/// written with `decimal_separator`. Returns kWritten when the row was
/// written (or, while an earlier backlog is still being sent, queued behind
/// it), kNoSetup when the server, port, user or database text is empty
/// (nothing attempted), kNotOnline for every other failure (the row was not
/// written). `report`, when given, is filled with the cause of a failure (the
/// server's own error text, the refused address, the time-out) and the
/// spool's events. Never throws.
block::LogOutcome LogMeasurement(const LogSettings& settings, const LogTarget& target,
                                 std::span<const std::string_view> values, char decimal_separator,
                                 LogReport* report = nullptr) noexcept;

/// The statements of one call over a connection that is already logged in
/// (the table check, the creation, the interval, the row); for the fuzzer.
block::LogOutcome WriteOverConnection(mysql::Connection& conn, const LogSettings& settings,
                                      const LogTarget& target,
                                      std::span<const std::string_view> values,
                                      char decimal_separator) noexcept;

/// What waits in a plug-in's spool, for a status line.
struct SpoolSummary {
  enum class State { kReadable, kNoFolder, kBusy, kUnwritable };
  State state = State::kReadable;
  std::string folder;
  std::size_t rows = 0;  ///< waiting rows counted, up to the limit
  bool more = false;     ///< the count stopped at the limit
  std::size_t side = 0;  ///< rows in side files, waiting for the spool
};
/// Counts the rows `plugin` keeps for the tables whose name starts with
/// `table_base` and "_" (every year's; all tables when empty), whatever their
/// destination, without waiting for the spool's lock. Never throws.
SpoolSummary SummarizeSpool(std::string_view plugin, std::string_view table_base,
                            std::size_t limit) noexcept;

/// The creating statement: the layout's lines joined by CR LF, "&Mtime" replaced by `table` in
/// backticks.
std::string CreateTableStatement(const TableLayout& layout, std::string_view table);

/// For tests: the clock that gives the row's date and time (nullptr: the computer's local time).
using NowFunction = platform::LocalDateTime (*)() noexcept;
void SetNowForTesting(NowFunction now) noexcept;
/// For tests: the folder of the spool files (nullptr: the user's state folder).
void SetSpoolDirectoryForTesting(const std::string* directory);

}  // namespace tamrix::log
