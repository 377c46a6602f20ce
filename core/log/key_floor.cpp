/*
 * Keeps a process-wide map from destination and table to the highest row key learned, guarded by
 * one mutex. NoteKey only raises a stored value, ForgetKeys resets it to 0 and KnownKeyFloor reads
 * it. AskKeyFloor asks the server for MAX of the layout's key column and notes the answer.
 */
#include "core/log/key_floor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "core/log/row.h"

namespace tamrix::log {
namespace {

std::mutex g_mutex;
std::map<std::string, std::uint64_t, std::less<>> g_floors;

std::string KeyOf(std::string_view destination, std::string_view table) {
  std::string key(destination);
  key += '/';
  // Only the table part is lowercased (ASCII A to Z), so "Data" and "data" share one entry, while
  // the destination is kept as given.
  for (const char c : table) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return key;
}

}  // namespace

std::optional<std::uint64_t> KnownKeyFloor(std::string_view destination, std::string_view table) {
  const std::lock_guard<std::mutex> guard(g_mutex);
  const auto it = g_floors.find(KeyOf(destination, table));
  if (it == g_floors.end()) return std::nullopt;
  return it->second;
}

void NoteKey(std::string_view destination, std::string_view table, std::uint64_t key) {
  const std::lock_guard<std::mutex> guard(g_mutex);
  // operator[] inserts 0 for an unseen entry, so the first note stores the key itself.
  std::uint64_t& known = g_floors[KeyOf(destination, table)];
  known = std::max(known, key);
}

void ForgetKeys(std::string_view destination, std::string_view table) {
  const std::lock_guard<std::mutex> guard(g_mutex);
  // The entry is set to 0 rather than erased, so KnownKeyFloor then returns 0, not nullopt.
  g_floors[KeyOf(destination, table)] = 0;
}

std::optional<std::uint64_t> AskKeyFloor(mysql::Connection& conn, const TableLayout& layout,
                                         std::string_view destination, std::string_view table) {
  if (layout.key_column.empty()) return std::nullopt;
  std::string sql = "SELECT MAX(";
  AppendName(sql, layout.key_column);
  sql += ") FROM ";
  AppendName(sql, table);
  const mysql::QueryResult r = conn.Query(sql, kSmallResult);
  if (!r.ok || r.result.rows.size() != 1 || r.result.rows[0].empty()) return std::nullopt;
  const std::optional<std::string>& cell = r.result.rows[0][0];
  std::uint64_t key = 0;
  // A NULL cell, which MAX gives for an empty table, leaves the key at 0.
  if (cell) {
    // At most 19 digits: 10^19 - 1 is below 2^64, so key * 10 + digit cannot overflow.
    if (cell->empty() || cell->size() > 19) return std::nullopt;
    for (const char c : *cell) {
      if (c < '0' || c > '9') return std::nullopt;
      key = key * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  NoteKey(destination, table, key);
  return key;
}

}  // namespace tamrix::log
