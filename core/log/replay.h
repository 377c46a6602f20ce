// Rows kept earlier, sent to the server: oldest first, each batch leaving the
// spool only once the server has it, rows whose fate is unknown looked for
// first, and rows the server refuses for what they hold set aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"
#include "core/platform/deadline.h"

namespace tamrix::log {

/// A row on its way.
struct Item {
  std::string_view row;
  std::uint64_t end;  ///< the spool offset after it
  bool uncertain;     ///< it may already be on the server
};

/// Asks the server which of the uncertain items it has already and takes those
/// out of `items`. With a `floor`, only rows numbered above it are read;
/// without, the rows of the items' time span. False when the question failed
/// (the connection's error says why).
bool DropItemsAlreadyThere(mysql::Connection& conn, const TableLayout& layout,
                           std::string_view table, std::optional<std::uint64_t> floor,
                           std::vector<Item>& items);

enum class Replay {
  kDone,        ///< the spool is empty (or holds nothing that can be read)
  kOutOfTime,   ///< the budget ran out: the rest waits for the next call
  kSpoolFault,  ///< the spool cannot record what is sent: nothing more is sent from it
  kFailed,      ///< the connection or the server failed (the connection says why)
};

struct ReplayContext {
  mysql::Connection& conn;
  const TableLayout& layout;
  std::string_view destination;  ///< the call's own (DestinationKey)
  platform::Deadline stop;
  LogReport& report;
};

/// Sets a row aside in the spool's rejects file and counts it in the report.
bool SetAside(Spool& spool, std::string_view row, std::string_view reason, LogReport& report);

/// Sends the rows of one spool into `table` (its name as the server lists it).
Replay ReplayTable(ReplayContext& c, Spool& spool, std::string_view table);

}  // namespace tamrix::log
