#include "core/log/replay.h"

#include <map>
#include <string>

#include "core/log/key_floor.h"
#include "core/log/refusal.h"
#include "core/log/row.h"

namespace tamrix::log {
namespace {

// Spooled rows go in in batches of this many, each one INSERT.
constexpr std::size_t kReplayBatchRows = 200;

// What the check for rows already there may read: streamed and never kept,
// so only time bounds it in practice.
constexpr mysql::ResultLimits kMatchLimits{5'000'000, std::size_t{1} << 30, 1};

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

/// A batch the server refused for a row's content: each row alone, so that only
/// the bad ones are set aside. `floor`: a number below every row this call sent.
Replay SendOneByOne(ReplayContext& c, Spool& spool, std::string_view table, const std::string& head,
                    std::optional<std::uint64_t> floor, std::vector<Item>& items) {
  // A table that does not undo a failed statement (MyISAM) keeps the rows
  // before the bad one: look for them first.
  for (Item& item : items) item.uncertain = true;
  if (!DropItemsAlreadyThere(c.conn, c.layout, table, floor, items)) return Replay::kFailed;
  for (const Item& item : items) {
    if (!spool.Sending(item.end, floor)) return Replay::kSpoolFault;
    std::string sql = head;
    AppendRow(sql, item.row);
    if (const mysql::QueryResult r = c.conn.Query(sql, kSmallResult); r.ok) {
      ++c.report.replayed;
      NoteKey(c.destination, table, r.info.last_insert_id);
    } else if (!RefusedForContent(c.conn)) {
      return Replay::kFailed;
    } else if (!SetAside(spool, item.row, c.conn.error(), c.report)) {
      return Replay::kSpoolFault;
    }
    if (!spool.Taken(item.end)) return Replay::kSpoolFault;
  }
  return Replay::kDone;
}

}  // namespace

bool DropItemsAlreadyThere(mysql::Connection& conn, const TableLayout& layout,
                           std::string_view table, std::optional<std::uint64_t> floor,
                           std::vector<Item>& items) {
  std::map<std::string, std::size_t> wanted;
  std::string_view first, last;
  for (const Item& item : items) {
    if (!item.uncertain) continue;
    ++wanted[StoredKey(item.row, layout)];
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
  if (floor && !layout.key_column.empty()) {
    // A range of the primary key: the rows numbered since, however big the table.
    AppendName(sql, layout.key_column);
    sql += " > " + std::to_string(*floor) + " AND ";
  }
  AppendName(sql, columns[0]);
  // The stamps passed RowFault: digits, '-', ':' and a blank.
  sql += " BETWEEN '" + std::string(first) + "' AND '" + std::string(last) + "'";
  MatchCounter counter(std::move(wanted));
  if (!conn.Query(sql, kMatchLimits, &counter).ok) return false;
  std::map<std::string, std::size_t>& found = counter.found();
  std::erase_if(items, [&](const Item& item) {
    if (!item.uncertain) return false;
    const auto it = found.find(StoredKey(item.row, layout));
    if (it == found.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
  return true;
}

bool SetAside(Spool& spool, std::string_view row, std::string_view reason, LogReport& report) {
  if (!spool.SetAside(row, reason)) {
    report.spool_fault = "cannot set a refused row aside in " + spool.rejects_path();
    return false;
  }
  ++report.set_aside;
  report.rejects_path = spool.rejects_path();
  return true;
}

Replay ReplayTable(ReplayContext& c, Spool& spool, std::string_view table) {
  const std::string head = InsertHead(c.layout, table);
  std::optional<std::uint64_t> last_end;
  // Every row this call sends is numbered above this, whoever else writes.
  std::optional<std::uint64_t> floor = KnownKeyFloor(c.destination, table);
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
        if (!SetAside(spool, batch.rows[i], fault, c.report)) return Replay::kSpoolFault;
        continue;
      }
      items.push_back({batch.rows[i], batch.ends[i], i < batch.uncertain});
    }
    if (!DropItemsAlreadyThere(c.conn, c.layout, table, batch.floor, items)) return Replay::kFailed;
    if (!items.empty()) {
      if (!floor) {
        floor = AskKeyFloor(c.conn, c.layout, c.destination, table);
        if (!c.conn.connected()) return Replay::kFailed;
      }
      if (!spool.Sending(batch.end, floor)) return Replay::kSpoolFault;
      std::string sql = head;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) sql += ", ";
        AppendRow(sql, items[i].row);
      }
      if (const mysql::QueryResult r = c.conn.Query(sql, kSmallResult); r.ok) {
        c.report.replayed += items.size();
        NoteKey(c.destination, table, r.info.last_insert_id);
      } else if (!RefusedForContent(c.conn)) {
        return Replay::kFailed;
      } else if (items.size() == 1) {
        if (!SetAside(spool, items[0].row, c.conn.error(), c.report)) return Replay::kSpoolFault;
      } else if (const Replay one = SendOneByOne(c, spool, table, head, floor, items);
                 one != Replay::kDone) {
        return one;
      }
    }
    if (!spool.Taken(batch.end)) return Replay::kSpoolFault;
  }
  return Replay::kDone;
}

}  // namespace tamrix::log
