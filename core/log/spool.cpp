#include "core/log/spool.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/platform/files.h"

namespace tamrix::log {
namespace {

constexpr std::size_t kCrcDigits = 8;

std::string Line(std::string_view row) {
  char crc[kCrcDigits + 2];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(row)));
  std::string line(crc);
  line += row;
  line += '\n';
  return line;
}

/// The row of one line without its line break, or false when the line is broken.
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

std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

/// The first line of the file (its check digits identify the file's generation).
std::string FirstLineCrc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string first(kCrcDigits, '\0');
  if (!in.read(first.data(), static_cast<std::streamsize>(kCrcDigits))) return {};
  return first;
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

}  // namespace

std::uint32_t Crc32(std::string_view data) noexcept {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data)
    crc = kTable[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

SpoolLock::SpoolLock(const std::string& directory, std::string_view plugin, int timeout_ms) {
  if (!platform::MakeDirectories(directory)) return;
  if (file_.Open(directory + "/" + SafeName(plugin) + ".lock", platform::File::Mode::kReadWrite) !=
      platform::File::Status::kOk) {
    return;
  }
  held_ = file_.Lock(timeout_ms);
}

SpoolLock::~SpoolLock() {
  file_.Close();
}

// Interim: the old behaviour behind the new interface.
std::vector<std::string> Spool::Tables(const std::string&, std::string_view) {
  return {};
}
bool Spool::AppendUncertain(std::string_view row, std::uint64_t max_bytes) {
  return Append(row, max_bytes);
}
bool Spool::Sending(std::uint64_t) {
  return true;
}
bool Spool::SetAside(std::string_view, std::string_view) {
  return true;
}

Spool::Spool(const std::string& directory, std::string_view plugin, std::string_view table)
    : directory_(directory), table_(table) {
  const std::string base = directory + "/" + SafeName(plugin) + "-" + SafeName(table);
  rows_path_ = base + ".rows";
  marker_path_ = base + ".taken";
}

struct Spool::Mark {};

std::uint64_t Spool::TakenOffset() const {
  std::ifstream in(marker_path_, std::ios::binary);
  std::uint64_t offset = 0;
  std::string first;
  if (!(in >> offset >> first)) return 0;
  // A marker of an earlier file (rewritten or emptied since) counts for nothing.
  if (first != FirstLineCrc(rows_path_) || offset > FileSize(rows_path_)) return 0;
  return offset;
}

bool Spool::empty() const {
  return TakenOffset() >= FileSize(rows_path_);
}

bool Spool::Append(std::string_view row, std::uint64_t max_bytes) {
  dropped_ = 0;
  if (row.find('\n') != std::string_view::npos) return false;
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  const std::string line = Line(row);
  const std::uint64_t size = FileSize(rows_path_);
  if (size + line.size() + 1 <= max_bytes) {
    std::string bytes;
    if (size > 0) {  // a line cut by a crash is ended, so the new row stands on its own
      std::ifstream in(rows_path_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size - 1));
      if (in.get() != '\n') bytes.push_back('\n');
    }
    bytes += line;
    return platform::AppendDurably(rows_path_, bytes);
  }
  // Full: keep the newest rows that fit in three quarters of the bound, so
  // that the file is rewritten only now and then.
  const std::vector<std::string> rows = Next(SIZE_MAX).rows;
  std::uint64_t kept_bytes = line.size();
  std::size_t first = rows.size();
  while (first > 0 && kept_bytes + rows[first - 1].size() + kCrcDigits + 2 <= max_bytes / 4 * 3) {
    --first;
    kept_bytes += rows[first].size() + kCrcDigits + 2;
  }
  dropped_ = first;
  std::string bytes;
  for (std::size_t i = first; i < rows.size(); ++i) bytes += Line(rows[i]);
  bytes += line;
  return platform::ReplaceDurably(rows_path_, bytes);
}

Spool::Batch Spool::Next(std::size_t max_rows) const {
  Batch batch;
  const std::uint64_t start = TakenOffset();
  std::ifstream in(rows_path_, std::ios::binary);
  if (!in) return batch;
  in.seekg(static_cast<std::streamoff>(start));
  batch.end = start;
  std::string line;
  while (batch.rows.size() < max_rows && std::getline(in, line)) {
    if (in.eof()) break;  // no line break: a row still being written, or cut by a crash
    batch.end += line.size() + 1;
    std::string_view row;
    if (ParseLine(line, row)) {
      batch.rows.emplace_back(row);
      batch.ends.push_back(batch.end);
    }
  }
  return batch;
}

bool Spool::Taken(std::uint64_t end) {
  if (end >= FileSize(rows_path_)) {
    // Everything is in: start a new, empty file; the marker no longer matches it.
    std::error_code ec;
    std::filesystem::remove(rows_path_, ec);
    std::filesystem::remove(marker_path_, ec);
    return !ec;
  }
  return platform::ReplaceDurably(marker_path_,
                                  std::to_string(end) + " " + FirstLineCrc(rows_path_) + "\n");
}

}  // namespace tamrix::log
