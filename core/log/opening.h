// The statements a log call opens with, sent as one chain (with the login
// where the server allows it), and the write of the row after them: the
// table found or made, the interval stored, the backlog sent, the row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/cycle.h"
#include "core/log/log.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"

namespace tamrix::log {

/// Where this call may keep rows.
struct SpoolAccess {
  std::string directory;
  std::string_view plugin;
  std::string destination;  ///< the call's own (DestinationKey)
  bool locked = false;      ///< this call holds the plug-in's spool lock
};

/// Reads the table list as a stream and keeps only whether the tables we
/// want (or their twins under another letter case) are there, and under which name.
class TableFinder final : public mysql::RowSink {
 public:
  explicit TableFinder(const std::vector<std::string>& wanted)
      : wanted_(wanted), listed_(wanted.size()) {}
  void Row(std::span<const std::optional<std::string>> cells) override;
  /// The name the server listed for wanted[i], if it did.
  const std::optional<std::string>& listed(std::size_t i) const { return listed_[i]; }

 private:
  const std::vector<std::string>& wanted_;
  std::vector<std::optional<std::string>> listed_;
};

/// The statements a call opens with, and what reads their answers. The
/// interval goes to the first row of the configuration table (with
/// CLIENT_FOUND_ROWS the UPDATE counts matched rows, so 0 means "no row").
///
/// Round trips are most of a call's time, so the statements go out as one
/// chain that the server runs in order and stops at the first failure, just
/// as if each waited for the one before: the strict session first (so the
/// rest run strict), then the interval, then the row. The row goes straight
/// into the table as named when no older rows must go in before it and a
/// number below it is known (so a lost answer is cheap to resolve); only when
/// the server has no such table is the list asked for, the name taken as
/// listed (a server may compare names by case) or the table made, and the row
/// sent again. Otherwise the list comes first, for the waiting rows' tables too.
struct Opening {
  Opening(const LogTarget& target, std::string_view table, const std::optional<std::string>& row,
          const SpoolAccess* access, std::string_view interval_text, bool no_backslash_escapes);
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  /// Writes the interval's UPDATE for the server's way of quoting texts.
  void QuoteInterval(bool no_backslash_escapes);

  /// The answers of the chain, by statement.
  struct Answers {
    const mysql::QueryResult& strict;
    const mysql::QueryResult* tables;  ///< the list, when asked
    const mysql::QueryResult& update;
    const mysql::QueryResult* insert;  ///< the row, when it went in the chain
  };
  Answers Read(const std::vector<mysql::QueryResult>& opened) const;
  /// The spools with rows for the call's destination (none without the lock).
  static std::vector<WaitingSpool> SpooledFor(const SpoolAccess* access);
  /// The spooled tables' names, then the row's table.
  static std::vector<std::string> Wanted(const std::vector<WaitingSpool>& spooled,
                                         std::string_view table);

  std::string table;     ///< the row's table, as named
  std::string interval;  ///< as sent: UTF-8
  std::string_view config;
  std::string destination;
  std::vector<WaitingSpool> spooled;  ///< spools with rows for this destination, oldest first
  /// The table check: the current database's tables, compared without regard
  /// to case, so rows also land on a server whose names are case-sensitive.
  /// The spooled tables' names, then the row's table.
  std::vector<std::string> wanted;
  TableFinder finder;
  std::string update, insert;
  bool insert_now = false;
  std::optional<std::uint64_t> floor;  ///< a number below the row, known before it goes out
  std::vector<mysql::Statement> chain;
  /// The chain reads the same whichever way the server quotes texts, so it
  /// may be written before the server's greeting tells.
  bool session_neutral = false;

 private:
  std::size_t tables_at_ = 0, update_at_ = 0, insert_at_ = 0;
};

struct WriteResult {
  block::LogOutcome status = block::LogOutcome::kNotOnline;
  bool row_placed = false;  ///< written, or queued in the spool behind older rows
  /// The row's INSERT went out and its answer never came.
  bool row_uncertain = false;
  /// A number below the row's, should it have gone in.
  std::optional<std::uint64_t> floor;
  /// A cause that is not the connection's own error (which the caller takes from it).
  const char* cause = nullptr;
};

/// Writes the row after `opening`; `opened` holds its answers when the chain
/// already went out with the login, else it is sent here.
WriteResult Write(mysql::Connection& conn, const LogTarget& target,
                  const std::optional<std::string>& row, const SpoolAccess* access,
                  LogReport* report, Opening& opening, std::vector<mysql::QueryResult> opened);

}  // namespace tamrix::log
