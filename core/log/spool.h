// Rows the server could not take yet. One file per plug-in and table, kept
// where a user's application state belongs, so that a reading taken while the
// database is away is written once it is back, with its own time.
//
// Files in the spool folder, for plug-in P, table T and destination D (all
// through SafeName; D names the server's host, port and database, see
// DestinationKey): "P-T@D.rows" and so on. A spool written before rows knew
// their destination has no "@D": its rows go to the first server that takes them.
// Files of one spool in the spool folder, for plug-in P and table T (both through SafeName):
//   "P-T.rows"     the rows, one line each, "crc32hex8 row\n". A crash or power
//                  cut while a line is written leaves at most that line broken
//                  (or cut), and a broken line is skipped, never the rows around it.
//   "P-T.taken"    the marker: how far the server has taken the rows, and up to
//                  where rows may already be on the server (sent, no answer). One
//                  fixed-size record with its own CRC, created before any row of
//                  the file is sent and from then on only overwritten in place,
//                  so that a full disk cannot stop it from being kept. It names
//                  the first line of the rows file it belongs to; a marker that
//                  is torn, or left from an earlier file, means "every row may
//                  already be on the server", which the log's check resolves.
//   "P-T.rejects"  rows the server refused for what it holds, for a user to read
//                  and insert by hand: "row\t# reason\n". At most kMaxRejectsBytes;
//                  past it a refused row is not written, but counted in the last
//                  line, "# 0000000012 more refused rows not kept here: this file
//                  is full" (the count updated in place).
//   "P.lock"       held by SpoolLock while a process works on P's spools.
//   "P~S-N.side"   one row a process kept while another held the lock (S: its
//                  time, N: a name unique to the process); written whole under
//                  another name and renamed, so it needs no lock. The next call
//                  that holds the lock takes it into its spool ("...side.taking"
//                  while it does) and removes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/files.h"

namespace tamrix::log {

/// Holds the lock of one plug-in's spools for its lifetime: "<plugin>.lock" in the
/// spool folder, flock (POSIX) / LockFileEx (Windows), waited for up to timeout_ms.
/// Every Spool call below assumes the caller holds it.
class SpoolLock {
 public:
  enum class State {
    kHeld,        ///< this object holds it
    kBusy,        ///< another process held it for the whole wait
    kUnwritable,  ///< the folder or the lock file cannot be made or opened
  };
  SpoolLock(const std::string& directory, std::string_view plugin, int timeout_ms);
  ~SpoolLock();  // releases and closes
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;
  bool held() const noexcept { return state_ == State::kHeld; }
  State state() const noexcept { return state_; }

 private:
  platform::File file_;
  State state_ = State::kUnwritable;
};

/// Names a destination in spool file names: the host (letter case aside), the
/// port and the database, readable, and a check of their exact texts so that
/// two destinations that read alike in a file name stay apart.
std::string DestinationKey(std::string_view host, std::uint16_t port, std::string_view database);

/// A spool with rows waiting.
struct WaitingSpool {
  std::string table;
  std::string destination;  ///< its DestinationKey; empty for a spool of the earlier version
};

/// A row kept for a later call, with the spool it belongs to: in a side file,
/// in memory, or on its way into the spool.
struct KeptRow {
  std::string table;
  std::string destination;
  std::string row;
  bool uncertain = false;
  std::optional<std::uint64_t> floor;
};

/// Keeps `row` in a side file of its own, beside the spool, without the lock.
bool WriteSideRow(const std::string& directory, std::string_view plugin, const KeptRow& row);
/// With the lock held: takes every side file of `plugin` into its spool,
/// oldest first, each exactly once. False (and `fault` says why) when one
/// could not be taken; the rest wait for the next call.
bool TakeSideRows(const std::string& directory, std::string_view plugin, std::string& fault,
                  std::uint64_t& dropped);
/// How many side files of `plugin` wait.
std::size_t CountSideRows(const std::string& directory, std::string_view plugin);

class Spool {
 public:
  /// A year of readings at one a minute, for either table layout (a meter row
  /// is at most about 180 bytes). Past it the oldest rows go.
  static constexpr std::uint64_t kMaxBytes = 96u << 20;
  /// The bound of the rejects file.
  static constexpr std::uint64_t kMaxRejectsBytes = 16u << 20;
  /// A line longer than this is damaged (no row comes near it); it is skipped
  /// in pieces, never read whole.
  static constexpr std::size_t kMaxLineBytes = 64u << 10;

  /// The spool of `plugin`'s rows for `table` at `destination` (a
  /// DestinationKey; empty: the spool of the earlier version) in `directory`.
  Spool(const std::string& directory, std::string_view plugin, std::string_view table,
        std::string_view destination = {});
  /// The spool `row` belongs to.
  Spool(const std::string& directory, std::string_view plugin, const KeptRow& row)
      : Spool(directory, plugin, row.table, row.destination) {}
  /// The tables of `plugin` with rows waiting in `directory` for any
  /// destination, the one whose first waiting row is oldest first (ties: by name).
  static std::vector<std::string> Tables(const std::string& directory, std::string_view plugin);
  /// The spools of `plugin` with rows for `destination`, and those of the
  /// earlier version, whose rows go to whichever server takes them first;
  /// oldest first row first.
  static std::vector<WaitingSpool> WaitingFor(const std::string& directory, std::string_view plugin,
                                              std::string_view destination);
  /// Every spool of `plugin` with rows waiting, whatever its destination.
  static std::vector<WaitingSpool> Waiting(const std::string& directory, std::string_view plugin);
  const std::string& destination() const noexcept { return destination_; }
  /// Whether the last row in the file is `row` (no line after it).
  bool EndsWith(std::string_view row) const;
  const std::string& table() const noexcept { return table_; }

  /// Keeps `row`: as uncertain, with its floor, when it is.
  bool Keep(const KeptRow& row);
  /// Keeps one row (no line break). Past `max_bytes` the oldest rows go, counted in dropped().
  bool Append(std::string_view row, std::uint64_t max_bytes = kMaxBytes);
  /// Append, then mark every waiting row up to and including this one as
  /// possibly already on the server (its INSERT went out, its OK never came).
  /// `floor`: a key value that every row this INSERT could have stored lies
  /// above (nullopt: not known), so the check for it need not read the whole table.
  bool AppendUncertain(std::string_view row, std::uint64_t max_bytes = kMaxBytes,
                       std::optional<std::uint64_t> floor = std::nullopt);

  struct Batch {
    std::vector<std::string> rows;    ///< oldest first; cut or damaged lines skipped
    std::vector<std::uint64_t> ends;  ///< ends[i]: the offset just after rows[i]
    std::uint64_t end = 0;      ///< the offset after the last line read (skipped ones included)
    std::size_t uncertain = 0;  ///< rows[0 .. uncertain) may already be on the server
    /// Where on the server those rows can be: above this key (nullopt: anywhere).
    std::optional<std::uint64_t> floor;
  };
  /// Up to `max_rows` waiting rows. Whenever anything (even only damaged bytes) is
  /// waiting, end > the taken offset, so a caller's loop always advances.
  Batch Next(std::size_t max_rows) const;
  /// Before an INSERT of the rows before `end`: records that they may reach the
  /// server, in the marker whose space is secured here. False: do not send.
  bool Sending(std::uint64_t end, std::optional<std::uint64_t> floor = std::nullopt);
  /// The server has every row before `end` (taken, or found already there).
  bool Taken(std::uint64_t end);
  /// A row the server refuses for what it holds: appended with `reason` to the
  /// rejects file beside the spool (path: rejects_path()). Does not move the
  /// taken mark: call Taken past it afterwards.
  bool SetAside(std::string_view row, std::string_view reason);
  /// True when nothing (no row, no damaged byte) is waiting.
  bool empty() const;
  /// Rows dropped by the last Append(Uncertain) to keep the bound.
  std::uint64_t dropped() const noexcept { return dropped_; }
  const std::string& path() const noexcept { return rows_path_; }
  const std::string& rejects_path() const noexcept { return rejects_path_; }

 private:
  struct Mark {
    std::uint64_t taken = 0;      ///< rows before this are on the server
    std::uint64_t uncertain = 0;  ///< rows before this may be on the server
    /// The uncertain rows' key floor; one for them all, so the lowest.
    std::optional<std::uint64_t> floor;
    void AddUncertain(std::uint64_t end, std::optional<std::uint64_t> more) {
      if (uncertain <= taken) {
        floor = more;
      } else if (floor && more) {
        floor = std::min(*floor, *more);
      } else {
        floor.reset();
      }
      uncertain = std::max(uncertain, end);
    }
  };
  Mark ReadMark(const platform::File& rows, std::uint64_t size) const;
  bool WriteMark(const Mark& mark, std::uint32_t first) const;
  bool Trim(platform::File& rows, std::uint64_t size, const std::string& line,
            std::uint64_t max_bytes, bool uncertain, std::optional<std::uint64_t> floor);
  /// The common start of both appends: the row's line checked, the rows file
  /// opened (created when missing) and its size read.
  bool OpenForAppend(std::string_view row, std::string& line, platform::File& rows,
                     std::uint64_t& size);
  std::string directory_, table_, destination_, rows_path_, marker_path_, rejects_path_;
  std::uint64_t dropped_ = 0;
};

/// CRC-32 (IEEE 802.3), the check of each spooled line and of the marker.
std::uint32_t Crc32(std::string_view data) noexcept;

}  // namespace tamrix::log
