/*
 * Keeps, for each plug-in name, a bounded queue of rows that no spool could take, all guarded by
 * one mutex. WaitInMemory adds rows and drops the oldest past kMemoryRows; MoveWaitingRows later
 * drains a queue into spools, oldest first. At unload, a destructor reports any rows still
 * waiting.
 */
#include "core/log/waiting.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace tamrix::log {
namespace {

using WaitingRows = std::map<std::string, std::deque<KeptRow>, std::less<>>;
/// Rows still waiting when the plug-in is unloaded cannot reach the spool any
/// more: at least they are not lost unsaid.
struct WaitingRowsAtUnload : WaitingRows {
  ~WaitingRowsAtUnload() {
    for (const auto& [plugin, rows] : *this) {
      if (rows.empty()) continue;
      std::fprintf(stderr, "%s: log: %llu rows that waited in memory for the spool are lost\n",
                   plugin.c_str(), static_cast<unsigned long long>(rows.size()));
    }
  }
};
std::mutex g_waiting_mutex;
WaitingRowsAtUnload g_waiting;

}  // namespace

void WaitInMemory(std::string_view plugin, KeptRow row, LogReport& report) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  // The transparent std::less<> lets find take the string_view without building a string.
  auto it = g_waiting.find(plugin);
  if (it == g_waiting.end())
    it = g_waiting.emplace(std::string(plugin), std::deque<KeptRow>()).first;
  std::deque<KeptRow>& rows = it->second;
  rows.push_back(std::move(row));
  // With 1000 rows waiting, a new row makes 1001, so one oldest row is popped and memory_dropped
  // grows by one.
  while (rows.size() > kMemoryRows) {
    rows.pop_front();
    ++report.memory_dropped;
  }
}

std::size_t WaitingInMemory(std::string_view plugin) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  const auto it = g_waiting.find(plugin);
  return it == g_waiting.end() ? 0 : it->second.size();
}

void MoveWaitingRows(const std::string& directory, std::string_view plugin, LogReport& report) {
  const std::lock_guard<std::mutex> guard(g_waiting_mutex);
  const auto it = g_waiting.find(plugin);
  if (it == g_waiting.end()) return;
  std::deque<KeptRow>& rows = it->second;
  while (!rows.empty()) {
    const KeptRow& w = rows.front();
    Spool spool(directory, plugin, w);
    if (!spool.Keep(w)) {
      report.spool_fault = "cannot keep the rows that waited in memory in " + spool.path();
      break;
    }
    report.dropped += spool.dropped();
    // Popped only after Keep succeeds, so a row that fails stays first for the next call, keeping
    // the order.
    rows.pop_front();
  }
  // Erased only when drained; after a failure the remaining rows keep waiting.
  if (rows.empty()) g_waiting.erase(it);
}

}  // namespace tamrix::log
