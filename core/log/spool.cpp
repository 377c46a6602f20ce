#include "core/log/spool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/mysql/wire.h"
#include "core/platform/random.h"

namespace tamrix::log {
namespace {

using platform::File;

constexpr std::size_t kCrcDigits = 8;
/// What one read takes: room for a whole line of the longest kind, so a line
/// is never assembled from pieces; also the trim's copy buffer.
constexpr std::size_t kChunkBytes = 256u << 10;
static_assert(kChunkBytes > Spool::kMaxLineBytes);

std::string Line(std::string_view row) {
  char crc[kCrcDigits + 2];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(row)));
  std::string line(crc);
  line += row;
  line += '\n';
  return line;
}

/// The row of one line (without its line break), or false when the line is broken.
bool ParseLine(std::string_view line, std::string_view& row) {
  if (line.size() < kCrcDigits + 1 || line[kCrcDigits] != ' ') return false;
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < kCrcDigits; ++i) {
    const char c = line[i];
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    crc = (crc << 4) | static_cast<std::uint32_t>(v);
  }
  row = line.substr(kCrcDigits + 1);
  return Crc32(row) == crc;
}

std::string SafeName(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '$' || c == '-';
    out.push_back(plain ? c : '_');
  }
  return out;
}

/// Reads the lines of a spool between two offsets through one fixed buffer,
/// whatever the file holds: a line without its break at the end is cut, a
/// "line" longer than any row is damaged and skipped in pieces.
class LineReader {
 public:
  enum class Kind { kRow, kDamaged, kEnd, kFailed };

  LineReader(const File& file, std::uint64_t from, std::uint64_t to)
      : file_(file), at_(from), to_(to), buffer_(kChunkBytes) {}

  /// The next line; `end` is the offset just after it (after its break).
  /// `line` (kRow: the whole line with its break) stays valid until the next call.
  Kind Next(std::string_view& row, std::string_view& line, std::uint64_t& end) {
    for (;;) {
      const char* const data = buffer_.data();
      const auto* const brk =
          static_cast<const char*>(std::memchr(data + begin_, '\n', filled_ - begin_));
      if (brk != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(brk - data) + 1;
        line = std::string_view(data + begin_, stop - begin_);
        begin_ = stop;
        end = at_ + stop;
        return ParseLine(line.substr(0, line.size() - 1), row) ? Kind::kRow : Kind::kDamaged;
      }
      if (at_ + filled_ >= to_) {
        if (begin_ == filled_) return Kind::kEnd;
        begin_ = filled_;  // no break before the end: cut by a crash or a full disk
        end = to_;
        return Kind::kDamaged;
      }
      if (filled_ - begin_ > Spool::kMaxLineBytes) return SkipLongLine(end);
      if (!Fill()) return Kind::kFailed;
    }
  }

 private:
  /// Moves the unread bytes to the front and reads on behind them.
  bool Fill() {
    const std::size_t unread = filled_ - begin_;
    std::memmove(buffer_.data(), buffer_.data() + begin_, unread);
    at_ += begin_;
    begin_ = 0;
    filled_ = unread;
    const std::uint64_t left = to_ - (at_ + filled_);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - filled_, left));
    std::size_t got = 0;
    if (!file_.ReadAt(at_ + filled_, buffer_.data() + filled_, want, got) || got == 0) {
      return false;  // a file shorter than it was a moment ago, or a read error
    }
    filled_ += got;
    return true;
  }

  /// Reads past the rest of an over-long line, one buffer at a time.
  Kind SkipLongLine(std::uint64_t& end) {
    at_ += filled_;
    begin_ = filled_ = 0;
    for (;;) {
      if (at_ >= to_) {
        end = to_;
        return Kind::kDamaged;
      }
      if (!Fill()) return Kind::kFailed;
      const auto* const brk = static_cast<const char*>(std::memchr(buffer_.data(), '\n', filled_));
      if (brk != nullptr) {
        begin_ = static_cast<std::size_t>(brk - buffer_.data()) + 1;
        end = at_ + begin_;
        return Kind::kDamaged;
      }
      at_ += filled_;
      filled_ = 0;
    }
  }

  const File& file_;
  std::uint64_t at_;  ///< the file offset of buffer_[0]
  std::uint64_t to_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, filled_ = 0;
};

/// Opens an existing file for reading; false when it is missing or unusable.
bool OpenExisting(const std::string& path, File& file) {
  return file.Open(path, File::Mode::kRead) == File::Status::kOk;
}

/// Names the generation of a rows file: the check of its first bytes, which are
/// the first line's CRC and never change while the file lives.
bool FirstBytes(const File& rows, std::string& first) {
  first.assign(kCrcDigits, '\0');
  std::size_t got = 0;
  if (!rows.ReadAt(0, first.data(), first.size(), got)) return false;
  first.resize(got);
  return true;
}

// The marker record: fixed length (hex numbers of fixed width), so that it
// is overwritten in place; its own CRC shows a torn or foreign record.
// Version 3 adds the key floor of the uncertain rows; version 2 is still read.
constexpr std::string_view kMarkTag2 = "tamrix-spool-mark 2";
constexpr std::string_view kMarkTag = "tamrix-spool-mark 3";
constexpr std::size_t kMarkBody2Bytes = kMarkTag2.size() + 7 + 8 + 7 + 16 + 11 + 16;
constexpr std::size_t kMarkBodyBytes = kMarkBody2Bytes + 7 + 16;
constexpr std::size_t kMarkBytes = kMarkBodyBytes + 5 + 8 + 1;
constexpr std::size_t kMark2Bytes = kMarkBody2Bytes + 5 + 8 + 1;
// "No floor known" as the record writes it.
constexpr std::uint64_t kNoFloor = UINT64_MAX;

std::string MarkRecord(std::uint32_t first, std::uint64_t taken, std::uint64_t uncertain,
                       std::optional<std::uint64_t> floor) {
  char body[kMarkBodyBytes + 1];
  std::snprintf(body, sizeof body,
                "%s first %08" PRIx32 " taken %016" PRIx64 " uncertain %016" PRIx64
                " floor %016" PRIx64,
                kMarkTag.data(), first, taken, uncertain, floor.value_or(kNoFloor));
  char record[kMarkBytes + 1];
  std::snprintf(record, sizeof record, "%s crc %08" PRIx32 "\n", body,
                Crc32(std::string_view(body, kMarkBodyBytes)));
  return std::string(record, kMarkBytes);
}

bool ParseHex(std::string_view text, std::uint64_t& value) {
  value = 0;
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text) {
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    value = (value << 4) | static_cast<std::uint64_t>(v);
  }
  return true;
}

bool ParseMarkRecord(std::string_view record, std::uint32_t& first, std::uint64_t& taken,
                     std::uint64_t& uncertain, std::optional<std::uint64_t>& floor) {
  const bool v3 = record.size() == kMarkBytes && record.substr(0, kMarkTag.size()) == kMarkTag;
  const bool v2 = record.size() == kMark2Bytes && record.substr(0, kMarkTag2.size()) == kMarkTag2;
  if (!(v2 || v3) || record.back() != '\n') return false;
  const std::size_t body_bytes = v3 ? kMarkBodyBytes : kMarkBody2Bytes;
  const std::string_view body = record.substr(0, body_bytes);
  std::uint64_t crc = 0, first64 = 0;
  if (record.substr(body_bytes, 5) != " crc " || !ParseHex(record.substr(body_bytes + 5, 8), crc) ||
      crc != Crc32(body)) {
    return false;
  }
  std::size_t at = kMarkTag.size();
  const auto field = [&](std::string_view name, std::size_t digits, std::uint64_t& value) {
    if (body.substr(at, name.size()) != name) return false;
    at += name.size();
    const bool ok = ParseHex(body.substr(at, digits), value);
    at += digits;
    return ok;
  };
  if (!field(" first ", 8, first64) || !field(" taken ", 16, taken) ||
      !field(" uncertain ", 16, uncertain)) {
    return false;
  }
  floor.reset();
  std::uint64_t f = kNoFloor;
  if (v3 && !field(" floor ", 16, f)) return false;
  if (f != kNoFloor) floor = f;
  first = static_cast<std::uint32_t>(first64);
  return true;
}

/// Digits only, no more than a 64-bit number holds.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  value = 0;
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

/// The names of the files in `directory` that start with `prefix` and end
/// with `suffix` (with something between), sorted.
std::vector<std::string> FileNames(const std::string& directory, std::string_view prefix,
                                   std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name;
    try {
      name = it->path().filename().string();
    } catch (const std::exception&) {  // a name the narrow encoding cannot hold: none of ours
      continue;
    }
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// The marker of the earlier version: "<taken offset> <first 8 bytes of the file>\n".
bool ParseOldMark(std::string_view text, std::string_view first, std::uint64_t& taken) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank > 20) return false;
  if (!ParseDecimal(text.substr(0, blank), taken)) return false;
  const std::string_view rest = text.substr(blank + 1);
  return rest.size() == kCrcDigits + 1 && rest.back() == '\n' &&
         rest.substr(0, kCrcDigits) == first;
}

/// Writes `bytes` at the end of `file`, on a line of its own, and waits for the disk.
bool AppendLine(File& file, std::uint64_t size, std::string_view bytes) {
  std::string out;
  if (size > 0) {  // a line cut by a crash is ended, so the new one stands on its own
    char last = '\n';
    std::size_t got = 0;
    if (!file.ReadAt(size - 1, &last, 1, got) || got != 1) return false;
    if (last != '\n') out.push_back('\n');
  }
  out += bytes;
  return file.WriteAt(size, out) && file.Sync();
}

/// What `AppendLine` adds to a file of `size` bytes.
std::uint64_t AppendedBytes(const File& file, std::uint64_t size, std::size_t line) {
  char last = '\n';
  std::size_t got = 0;
  const bool cut = size > 0 && file.ReadAt(size - 1, &last, 1, got) && got == 1 && last != '\n';
  return line + (cut ? 1u : 0u);
}

// The last line of a full rejects file: how many more refused rows it could
// not keep, the count of fixed width so that it is updated in place.
constexpr std::string_view kRejectsFullTail =
    " more refused rows not kept here: this file is full\n";
constexpr std::size_t kRejectsCountDigits = 10;
constexpr std::size_t kRejectsCountBytes = 2 + kRejectsCountDigits + kRejectsFullTail.size();

std::string RejectsCountLine(std::uint64_t count) {
  char digits[kRejectsCountDigits + 1];
  std::snprintf(digits, sizeof digits, "%010" PRIu64, std::min<std::uint64_t>(count, 9999999999u));
  return "# " + std::string(digits) + std::string(kRejectsFullTail);
}

}  // namespace

std::uint32_t Crc32(std::string_view data) noexcept {
  // Eight bytes a step (slicing-by-8): the trim checks every line of a full
  // spool twice, so this is most of its time.
  static constexpr auto kTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
      for (std::size_t i = 0; i < 256; ++i)
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
    return t;
  }();
  const auto byte = [&data](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i]));
  };
  std::uint32_t crc = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    const std::uint32_t lo =
        crc ^ (byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
    const std::uint32_t hi = byte(i + 4) | byte(i + 5) << 8 | byte(i + 6) << 16 | byte(i + 7) << 24;
    crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
          kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
  }
  for (; i < data.size(); ++i) crc = kTables[0][(crc ^ byte(i)) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

SpoolLock::SpoolLock(const std::string& directory, std::string_view plugin, int timeout_ms) {
  if (!platform::MakeDirectories(directory)) return;
  if (file_.Open(directory + "/" + SafeName(plugin) + ".lock", File::Mode::kReadWrite) !=
      File::Status::kOk) {
    return;
  }
  state_ = file_.Lock(timeout_ms) ? State::kHeld : State::kBusy;
}

SpoolLock::~SpoolLock() {
  file_.Close();
}

std::string DestinationKey(std::string_view host, std::uint16_t port, std::string_view database) {
  std::string lower_host(host);
  for (char& c : lower_host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string exact = lower_host + '\0' + std::to_string(port) + '\0' + std::string(database);
  char check[9];
  std::snprintf(check, sizeof check, "%08" PRIx32, Crc32(exact));
  // A file name holds 255 bytes: long names are cut, the check keeps them apart.
  constexpr std::size_t kReadable = 48;
  return SafeName(lower_host).substr(0, kReadable) + "-" + std::to_string(port) + "-" +
         SafeName(database).substr(0, kReadable) + "-" + check;
}

Spool::Spool(const std::string& directory, std::string_view plugin, std::string_view table,
             std::string_view destination)
    : directory_(directory), table_(table), destination_(destination) {
  std::string base = directory + "/" + SafeName(plugin) + "-" + SafeName(table);
  if (!destination.empty()) base += "@" + SafeName(destination);
  rows_path_ = base + ".rows";
  marker_path_ = base + ".taken";
  rejects_path_ = base + ".rejects";
}

namespace {

/// The spools of `plugin` with rows waiting, oldest first row first.
std::vector<WaitingSpool> ListWaiting(const std::string& directory, std::string_view plugin) {
  const std::string prefix = SafeName(plugin) + "-";
  constexpr std::string_view kSuffix = ".rows";
  std::vector<std::pair<std::string, WaitingSpool>> found;  // first row's time, spool
  for (const std::string& name : FileNames(directory, prefix, kSuffix)) {
    // Another plug-in whose name starts like this one's ("Zolder-2-...") leaves
    // a rest that is no table name.
    const std::string rest =
        name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    const std::size_t at = rest.find('@');
    WaitingSpool w{rest.substr(0, at), at == std::string::npos ? "" : rest.substr(at + 1)};
    if (!mysql::IsPlainIdentifier(w.table) || (at != std::string::npos && w.destination.empty()) ||
        SafeName(w.destination) != w.destination) {
      continue;
    }
    const Spool spool(directory, plugin, w.table, w.destination);
    const Spool::Batch first = spool.Next(1);
    if (spool.empty()) continue;
    // Only damaged bytes waiting: first, so the caller's replay clears them.
    found.emplace_back(first.rows.empty() ? std::string() : first.rows.front().substr(0, 19),
                       std::move(w));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.table, a.second.destination) <
           std::tie(b.first, b.second.table, b.second.destination);
  });
  std::vector<WaitingSpool> spools;
  spools.reserve(found.size());
  for (auto& f : found) spools.push_back(std::move(f.second));
  return spools;
}

}  // namespace

std::vector<WaitingSpool> Spool::Waiting(const std::string& directory, std::string_view plugin) {
  return ListWaiting(directory, plugin);
}

std::vector<WaitingSpool> Spool::WaitingFor(const std::string& directory, std::string_view plugin,
                                            std::string_view destination) {
  std::vector<WaitingSpool> spools = ListWaiting(directory, plugin);
  std::erase_if(spools, [&](const WaitingSpool& w) {
    return !w.destination.empty() && w.destination != destination;
  });
  return spools;
}

std::vector<std::string> Spool::Tables(const std::string& directory, std::string_view plugin) {
  std::vector<std::string> tables;
  for (WaitingSpool& w : ListWaiting(directory, plugin)) {
    if (std::find(tables.begin(), tables.end(), w.table) == tables.end())
      tables.push_back(std::move(w.table));
  }
  return tables;
}

bool Spool::EndsWith(std::string_view row) const {
  const std::string line = Line(row);
  File rows;
  std::uint64_t size = 0;
  if (!OpenExisting(rows_path_, rows) || !rows.Size(size) || size < line.size()) return false;
  std::string tail(line.size() + 1, '\0');
  const std::uint64_t from = size - line.size() - (size > line.size() ? 1 : 0);
  std::size_t got = 0;
  if (!rows.ReadAt(from, tail.data(), static_cast<std::size_t>(size - from), got)) return false;
  tail.resize(got);
  return tail.ends_with(line) && (tail.size() == line.size() || tail.front() == '\n');
}

Spool::Mark Spool::ReadMark(const File& rows, std::uint64_t size) const {
  // Anything but a marker that belongs to this file: every waiting row may
  // already be on the server, for the log's check to sort out. A file without
  // a marker comes from the earlier version (which wrote none before its first
  // INSERT), or its marker could not be made.
  const Mark unknown{0, size, std::nullopt};
  if (size == 0) return {};
  std::string first;
  if (!FirstBytes(rows, first)) return unknown;
  File marker;
  if (!OpenExisting(marker_path_, marker)) return unknown;
  std::array<char, kMarkBytes + 1> buffer{};
  std::size_t got = 0;
  if (!marker.ReadAt(0, buffer.data(), buffer.size(), got)) return unknown;
  const std::string_view text(buffer.data(), got);
  std::uint32_t mark_first = 0;
  Mark mark;
  if (ParseMarkRecord(text, mark_first, mark.taken, mark.uncertain, mark.floor)) {
    if (mark_first != Crc32(first) || mark.taken > size) return unknown;
    mark.uncertain = std::clamp(mark.uncertain, mark.taken, size);
    return mark;
  }
  if (ParseOldMark(text, first, mark.taken) && mark.taken <= size) {
    // The earlier version marked rows taken only after their INSERT, so the
    // rows behind its mark may have gone in as well.
    mark.uncertain = size;
    return mark;
  }
  return unknown;
}

bool Spool::WriteMark(const Mark& mark, std::uint32_t first) const {
  const std::string record = MarkRecord(first, mark.taken, mark.uncertain, mark.floor);
  File marker;
  if (marker.Open(marker_path_, File::Mode::kReadWrite) != File::Status::kOk) return false;
  std::uint64_t size = 0;
  if (!marker.Size(size)) return false;
  if (size == 0 || size == kMarkBytes) {
    // In place: once the marker exists this needs no new space on the disk.
    return marker.WriteAt(0, record) && marker.Sync();
  }
  // A marker of the earlier version (or garbage): replaced once by the new form.
  marker.Close();
  const std::string temp = marker_path_ + ".new";
  File fresh;
  if (!platform::RemoveFile(temp) ||
      fresh.Open(temp, File::Mode::kCreateNew) != File::Status::kOk) {
    return false;
  }
  const bool written = fresh.WriteAt(0, record) && fresh.Sync();
  fresh.Close();
  if (!written || !platform::RenameReplacing(temp, marker_path_)) {
    platform::RemoveFile(temp);
    return false;
  }
  return true;
}

bool Spool::empty() const {
  File rows;
  std::uint64_t size = 0;
  if (!OpenExisting(rows_path_, rows) || !rows.Size(size)) return true;
  return ReadMark(rows, size).taken >= size;
}

bool Spool::OpenForAppend(std::string_view row, std::string& line, File& rows,
                          std::uint64_t& size) {
  dropped_ = 0;
  line = Line(row);
  if (row.find('\n') != std::string_view::npos || line.size() > kMaxLineBytes) return false;
  if (!platform::MakeDirectories(directory_)) return false;
  return rows.Open(rows_path_, File::Mode::kReadWrite) == File::Status::kOk && rows.Size(size);
}

bool Spool::Keep(const KeptRow& row) {
  return row.uncertain ? AppendUncertain(row.row, kMaxBytes, row.floor) : Append(row.row);
}

bool Spool::Append(std::string_view row, std::uint64_t max_bytes) {
  std::string line;
  File rows;
  std::uint64_t size = 0;
  if (!OpenForAppend(row, line, rows, size)) return false;
  if (size == 0) {
    // A new file: its marker first (a marker left by the last file would name
    // it), so that the marker's space is secured before any row is sent.
    // Failing, the file has no marker and all its rows count as uncertain.
    WriteMark({}, Crc32(std::string_view(line).substr(0, kCrcDigits)));
  }
  if (size + AppendedBytes(rows, size, line.size()) <= max_bytes)
    return AppendLine(rows, size, line);
  return Trim(rows, size, line, max_bytes, false, std::nullopt);
}

bool Spool::AppendUncertain(std::string_view row, std::uint64_t max_bytes,
                            std::optional<std::uint64_t> floor) {
  std::string line;
  File rows;
  std::uint64_t size = 0;
  if (!OpenForAppend(row, line, rows, size)) return false;
  const std::uint64_t end = size + AppendedBytes(rows, size, line.size());
  if (end > max_bytes) return Trim(rows, size, line, max_bytes, true, floor);
  // The mark goes first: a crash before the row is written leaves a mark past
  // the file's end, which only makes later rows uncertain (checked), never
  // lets this row go in twice.
  std::string first;
  if (size == 0) {
    first = line.substr(0, kCrcDigits);
  } else if (!FirstBytes(rows, first)) {
    return false;
  }
  Mark mark = size == 0 ? Mark{} : ReadMark(rows, size);
  mark.AddUncertain(end, floor);
  return WriteMark(mark, Crc32(first)) && AppendLine(rows, size, line);
}

bool Spool::Trim(File& rows, std::uint64_t size, const std::string& line, std::uint64_t max_bytes,
                 bool uncertain, std::optional<std::uint64_t> floor) {
  // Keeps the newest rows that fit in three quarters of the bound, so that
  // the file is rewritten only now and then. Two passes through one buffer:
  // first what the waiting rows come to, then the copy of those that stay.
  const Mark mark = ReadMark(rows, size);
  const std::uint64_t budget = max_bytes / 4 * 3;
  const std::uint64_t keep = budget > line.size() ? budget - line.size() : 0;
  std::uint64_t waiting = 0;
  {
    LineReader reader(rows, mark.taken, size);
    std::string_view row, text;
    std::uint64_t end = 0;
    for (LineReader::Kind kind; (kind = reader.Next(row, text, end)) != LineReader::Kind::kEnd;) {
      if (kind == LineReader::Kind::kFailed) return false;
      if (kind == LineReader::Kind::kRow) waiting += text.size();
    }
  }
  const std::string temp = rows_path_ + ".new";
  File out;
  if (!platform::RemoveFile(temp) || out.Open(temp, File::Mode::kCreateNew) != File::Status::kOk) {
    return false;
  }
  std::uint64_t dropped = 0, written = 0, new_uncertain = 0;
  bool ok = true;
  {
    std::string pending;
    pending.reserve(kChunkBytes);
    LineReader reader(rows, mark.taken, size);
    std::string_view row, text;
    std::uint64_t end = 0;
    for (LineReader::Kind kind;
         ok && (kind = reader.Next(row, text, end)) != LineReader::Kind::kEnd;) {
      if (kind == LineReader::Kind::kFailed) ok = false;
      if (kind != LineReader::Kind::kRow) continue;
      if (waiting > keep) {  // among the oldest: goes
        waiting -= text.size();
        ++dropped;
        continue;
      }
      if (pending.size() + text.size() > kChunkBytes) {
        ok = out.WriteAt(written, pending);
        written += pending.size();
        pending.clear();
      }
      pending += text;
      if (end <= mark.uncertain) new_uncertain = written + pending.size();
    }
    pending += line;
    if (uncertain) new_uncertain = written + pending.size();
    ok = ok && out.WriteAt(written, pending) && out.Sync();
  }
  out.Close();
  rows.Close();
  if (!ok || !platform::RenameReplacing(temp, rows_path_)) {
    platform::RemoveFile(temp);
    return false;
  }
  dropped_ = dropped;
  // Until the new marker lands, the old one names the old file: every row
  // counts as uncertain, never as taken. The row is kept either way.
  std::string first;
  File fresh;
  if (OpenExisting(rows_path_, fresh) && FirstBytes(fresh, first)) {
    Mark fresh_mark{0, 0, mark.uncertain > mark.taken ? mark.floor : std::nullopt};
    if (uncertain) fresh_mark.AddUncertain(new_uncertain, floor);
    fresh_mark.uncertain = new_uncertain;
    WriteMark(fresh_mark, Crc32(first));
  }
  return true;
}

Spool::Batch Spool::Next(std::size_t max_rows) const {
  Batch batch;
  File rows;
  std::uint64_t size = 0;
  if (!OpenExisting(rows_path_, rows) || !rows.Size(size)) return batch;
  const Mark mark = ReadMark(rows, size);
  batch.end = mark.taken;
  batch.floor = mark.floor;
  LineReader reader(rows, mark.taken, size);
  std::string_view row, text;
  std::uint64_t end = 0;
  while (batch.rows.size() < max_rows) {
    const LineReader::Kind kind = reader.Next(row, text, end);
    if (kind == LineReader::Kind::kEnd || kind == LineReader::Kind::kFailed) break;
    batch.end = end;  // a damaged line is passed over with the rows around it
    if (kind != LineReader::Kind::kRow) continue;
    batch.rows.emplace_back(row);
    batch.ends.push_back(end);
    if (end <= mark.uncertain) batch.uncertain = batch.rows.size();
  }
  return batch;
}

bool Spool::Sending(std::uint64_t end, std::optional<std::uint64_t> floor) {
  File rows;
  std::uint64_t size = 0;
  std::string first;
  if (!OpenExisting(rows_path_, rows) || !rows.Size(size) || !FirstBytes(rows, first)) return false;
  Mark mark = ReadMark(rows, size);
  mark.AddUncertain(std::max(mark.uncertain, std::min(end, size)), floor);
  return WriteMark(mark, Crc32(first));
}

bool Spool::Taken(std::uint64_t end) {
  File rows;
  std::uint64_t size = 0;
  const File::Status opened = rows.Open(rows_path_, File::Mode::kRead);
  if (opened == File::Status::kMissing) return platform::RemoveFile(marker_path_);
  if (opened != File::Status::kOk || !rows.Size(size)) return false;
  if (end >= size) {
    // Everything is in. The rows go first: a marker left behind by a crash
    // is replaced when the next file starts, while rows without theirs would
    // only count as uncertain.
    rows.Close();
    return platform::RemoveFile(rows_path_) && platform::RemoveFile(marker_path_);
  }
  std::string first;
  if (!FirstBytes(rows, first)) return false;
  Mark mark = ReadMark(rows, size);
  mark.taken = std::max(mark.taken, end);
  mark.uncertain = std::max(mark.uncertain, mark.taken);
  return WriteMark(mark, Crc32(first));
}

bool Spool::SetAside(std::string_view row, std::string_view reason) {
  // One line a user can read and insert by hand: the row's fields, then the
  // server's words after a "#" (line breaks and tabs in them made blanks).
  std::string text(row);
  text += "\t# ";
  for (const char c : reason) text.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  text += '\n';
  if (row.find('\n') != std::string_view::npos) return false;
  if (!platform::MakeDirectories(directory_)) return false;
  File rejects;
  std::uint64_t size = 0;
  if (rejects.Open(rejects_path_, File::Mode::kReadWrite) != File::Status::kOk ||
      !rejects.Size(size)) {
    return false;
  }
  if (size + text.size() + 1 <= kMaxRejectsBytes) return AppendLine(rejects, size, text);
  // Full: the row is counted in the file's last line instead.
  std::uint64_t count = 0;
  if (size >= kRejectsCountBytes) {
    std::array<char, kRejectsCountBytes> tail{};
    std::size_t got = 0;
    if (!rejects.ReadAt(size - kRejectsCountBytes, tail.data(), tail.size(), got)) return false;
    const std::string_view last(tail.data(), got);
    if (got == kRejectsCountBytes && last.substr(0, 2) == "# " &&
        last.substr(2 + kRejectsCountDigits) == kRejectsFullTail) {
      for (const char c : last.substr(2, kRejectsCountDigits)) {
        count = count * 10 + static_cast<std::uint64_t>(c >= '0' && c <= '9' ? c - '0' : 0);
      }
      return rejects.WriteAt(size - kRejectsCountBytes, RejectsCountLine(count + 1)) &&
             rejects.Sync();
    }
  }
  return AppendLine(rejects, size, RejectsCountLine(1));
}

namespace {

constexpr std::string_view kSideSuffix = ".side";
constexpr std::string_view kTakingSuffix = ".side.taking";

/// A name no other process gives its side files: random, made once.
const std::string& ProcessToken() {
  static const std::string token = [] {
    std::uint8_t bytes[6] = {};
    platform::OsRandom(bytes, sizeof bytes);
    std::string hex;
    for (const std::uint8_t b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }();
  return token;
}
std::atomic<std::uint64_t> g_side_count{0};

std::string SidePayload(const KeptRow& r) {
  std::string text = r.table + '\t' + r.destination + '\t' + (r.uncertain ? "uncertain" : "new") +
                     '\t' + (r.floor ? std::to_string(*r.floor) : std::string()) + '\t' + r.row;
  return text;
}

bool ParseSidePayload(std::string_view text, KeptRow& r) {
  std::string_view parts[4];
  for (std::string_view& part : parts) {
    const std::size_t tab = text.find('\t');
    if (tab == std::string_view::npos) return false;
    part = text.substr(0, tab);
    text.remove_prefix(tab + 1);
  }
  r.table = parts[0];
  r.destination = parts[1];
  if (!mysql::IsPlainIdentifier(r.table) || SafeName(r.destination) != r.destination) return false;
  if (parts[2] != "uncertain" && parts[2] != "new") return false;
  r.uncertain = parts[2] == "uncertain";
  r.floor.reset();
  if (!parts[3].empty()) {
    std::uint64_t f = 0;
    if (!ParseDecimal(parts[3], f)) return false;
    r.floor = f;
  }
  r.row = text;
  return true;
}

/// The side files of `plugin`, by name (by time): those a call was taking
/// in when it stopped, and those waiting. One listing for both.
struct SideFileNames {
  std::vector<std::string> taking, waiting;
};
SideFileNames ListSideFiles(const std::string& directory, std::string_view plugin) {
  SideFileNames files;
  for (std::string& name : FileNames(directory, SafeName(plugin) + "~", "")) {
    if (name.ends_with(kTakingSuffix)) {
      files.taking.push_back(std::move(name));
    } else if (name.ends_with(kSideSuffix)) {
      files.waiting.push_back(std::move(name));
    }
  }
  return files;
}

}  // namespace

bool WriteSideRow(const std::string& directory, std::string_view plugin, const KeptRow& row) {
  if (row.row.find('\n') != std::string::npos || !platform::MakeDirectories(directory))
    return false;
  std::string stamp;
  for (const char c : std::string_view(row.row).substr(0, 19)) {
    if (c >= '0' && c <= '9') stamp.push_back(c);
  }
  char count[17];
  std::snprintf(count, sizeof count, "%016" PRIx64, g_side_count.fetch_add(1));
  const std::string base =
      directory + "/" + SafeName(plugin) + "~" + stamp + "-" + ProcessToken() + "-" + count;
  const std::string temp = base + ".side.new", path = base + std::string(kSideSuffix);
  File out;
  if (out.Open(temp, File::Mode::kCreateNew) != File::Status::kOk) return false;
  const bool written = out.WriteAt(0, Line(SidePayload(row))) && out.Sync();
  out.Close();
  // Whole or not at all: a taker never sees half a side file.
  if (!written || !platform::RenameReplacing(temp, path)) {
    platform::RemoveFile(temp);
    return false;
  }
  return true;
}

bool TakeSideRows(const std::string& directory, std::string_view plugin, std::string& fault,
                  std::uint64_t& dropped) {
  // Files a call was taking when it stopped first: the row may be in its spool
  // already, as the spool's last line, since nothing is appended before them.
  const SideFileNames files = ListSideFiles(directory, plugin);
  std::vector<std::pair<std::string, bool>> work;  // path, left by a stopped call
  for (const std::string& name : files.taking) work.emplace_back(directory + "/" + name, true);
  for (const std::string& name : files.waiting) work.emplace_back(directory + "/" + name, false);
  for (auto& [path, leftover] : work) {
    std::string taking = path;
    if (!leftover) {
      taking += ".taking";
      if (!platform::RenameReplacing(path, taking)) {
        fault = "cannot take the side file " + path;
        return false;
      }
    }
    File in;
    std::string text(Spool::kMaxLineBytes + 1, '\0');
    std::size_t got = 0;
    if (in.Open(taking, File::Mode::kRead) != File::Status::kOk ||
        !in.ReadAt(0, text.data(), text.size(), got)) {
      fault = "cannot read the side file " + taking;
      return false;
    }
    in.Close();
    text.resize(got);
    std::string_view payload;
    KeptRow row;
    if (text.empty() || text.back() != '\n' ||
        !ParseLine(std::string_view(text).substr(0, text.size() - 1), payload) ||
        !ParseSidePayload(payload, row)) {
      // Not ours, or damaged: kept for a person to look at, out of the way.
      platform::RenameReplacing(taking, taking + ".damaged");
      continue;
    }
    Spool spool(directory, plugin, row);
    if (!(leftover && spool.EndsWith(row.row))) {
      if (!spool.Keep(row)) {
        fault = "cannot take the side file " + taking + " into " + spool.path();
        return false;
      }
      dropped += spool.dropped();
    }
    if (!platform::RemoveFile(taking)) {
      fault = "cannot remove the side file " + taking;
      return false;
    }
  }
  return true;
}

std::size_t CountSideRows(const std::string& directory, std::string_view plugin) {
  const SideFileNames files = ListSideFiles(directory, plugin);
  return files.taking.size() + files.waiting.size();
}

}  // namespace tamrix::log
