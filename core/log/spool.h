// Rows the server could not take yet. One file per plug-in and table, kept
// where a user's application state belongs, so that a reading taken while the
// database is away is written once it is back, with its own time.
//
// The file is a sequence of lines, each "CRC32 payload\n": a crash or power cut
// while a line is written leaves at most that line broken, and a broken line
// is skipped, never the rows around it. A small marker file beside it holds
// how far the server has taken the rows; it names the first row of the file
// it belongs to, so a marker left over from an earlier file counts for nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::log {

class Spool {
 public:
  /// A year of readings at one a minute, for either table layout (a meter row
  /// is at most about 180 bytes). Past it the oldest rows go.
  static constexpr std::uint64_t kMaxBytes = 96u << 20;

  /// The spool of `plugin`'s rows for `table` in `directory`.
  Spool(const std::string& directory, std::string_view plugin, std::string_view table);

  /// Keeps one row (no line break in it). When the file would grow past
  /// `max_bytes`, the oldest rows are dropped first and counted in dropped().
  bool Append(std::string_view row, std::uint64_t max_bytes = kMaxBytes);

  struct Batch {
    std::vector<std::string> rows;  ///< oldest first
    std::uint64_t end = 0;          ///< the offset after the last row given
  };
  /// Up to `max_rows` rows that the server has not taken yet.
  Batch Next(std::size_t max_rows) const;
  /// The server took every row before `end` (from a Batch).
  bool Taken(std::uint64_t end);
  /// True when no row is waiting.
  bool empty() const;
  /// Rows dropped by the last Append to stay within the bound.
  std::uint64_t dropped() const noexcept { return dropped_; }
  const std::string& path() const noexcept { return rows_path_; }

 private:
  std::uint64_t TakenOffset() const;
  std::string directory_, rows_path_, marker_path_;
  std::uint64_t dropped_ = 0;
};

/// CRC-32 (IEEE 802.3), the check of each spooled line.
std::uint32_t Crc32(std::string_view data) noexcept;

}  // namespace tamrix::log
