// The measurement log: one reading becomes one row of the year's MySQL table.
#pragma once

#include <span>
#include <string_view>

#include "frame/block/text.h"

namespace tamrix::log {

/// Connection data, table and row identity, taken from the block's text pins.
/// One set per loaded plug-in, shared by its blocks.
struct LogSettings {
  block::FixedText SqlServer;
  block::FixedText SqlPort;
  block::FixedText SqlUser;
  block::FixedText SqlPassword;
  block::FixedText SqlDatabase;
  block::FixedText TableName;  ///< already carries "_" and the year
  block::FixedText SensorId;
  block::FixedText Interval;
};

/// Which table layout and configuration table a plug-in writes.
enum class Layout { kInverter, kMeter };

struct LogTarget {
  Layout layout;
  int connect_timeout_ms;  ///< 15000 for Zolder and Tesmora, 3000 for Loods
};

/// Result of one call: 0 the connection was opened and the row written,
/// 1 connection impossible (or a later failure: the row was not written),
/// 2 server, port, user or database text empty (nothing attempted).
enum LogResult : int { kLogOk = 0, kLogNotOnline = 1, kLogNoSetup = 2 };

/// Connects, creates the table when missing, stores the interval in the
/// configuration table, appends one row, disconnects. `values` are the value
/// texts in the column order of the layout (inverter: Tmp, EToday, VPV, IPV,
/// PAC, VAC, ETOT, ETIM; meter: M181 ... M6270, Gas, Tar), written with
/// `decimal_separator`. Never throws.
int LogMeasurement(const LogSettings& settings, const LogTarget& target,
                   std::span<const std::string_view> values, char decimal_separator) noexcept;

}  // namespace tamrix::log
