// What the cycle of every block shares: the clock edge against the stored
// clock, the log settings read from the text pins, and the status display.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "core/block/text.h"
#include "core/block/values.h"

namespace tamrix::block {

/// The clock input of this step against the one stored in a user element at
/// the previous step. The stored value is kept bit for bit, so a run that
/// starts with the clock high still sees its first falling edge.
class ClockEdge {
 public:
  ClockEdge(const ValueArray& inputs, std::size_t clock_input, const ValueArray& user,
            std::size_t stored_clock) noexcept
      : raw_(inputs.Raw(clock_input)),
        level_(inputs.Get(clock_input)),
        was_high_(user.IsHigh(stored_clock)),
        stored_clock_(stored_clock) {}

  bool high() const noexcept { return IsHighLevel(level_); }
  /// Below the threshold: exactly 2.5 is low for the edge but not for this.
  bool below_threshold() const noexcept { return level_ < kLogicThreshold; }
  bool falling() const noexcept { return was_high_ && !high(); }
  /// Stores this step's clock for the next step's edge.
  void Store(ValueArray& user) const noexcept { user.SetRaw(stored_clock_, raw_); }

 private:
  ExtendedBytes raw_;
  Wide level_;
  bool was_high_;
  std::size_t stored_clock_;
};

/// Whether a block's text settings are still to be read at its next step;
/// the numbers are what a block keeps in its user values.
enum class SettingsPhase : int { kRead = 1, kDone = 2 };

/// The text pins that give the measurement log its table and connection.
struct LogPins {
  std::size_t table, database, sql_port, sql_server, password, user, interval;
};

/// Reads the SQL port and the table's base name; the name gets "_" and `year`
/// and is written back to its pin, as the user sees the table's full name.
/// Each row still goes to the table of its own year (LogSettings::yearly).
template <class LogSettings>
void ReadLogTable(LogSettings& s, TextSlots& slots, const LogPins& pins, int year) noexcept {
  s.SqlPort.Assign(slots.Read(pins.sql_port));
  char suffix[16];
  const int n = std::snprintf(suffix, sizeof suffix, "_%d", year);
  s.TableBase.Assign(slots.Read(pins.table));
  s.yearly = true;
  s.TableName.Assign(s.TableBase.view());
  s.TableName.Append(std::string_view(suffix, n > 0 ? static_cast<std::size_t>(n) : 0));
  slots.Write(pins.table, s.TableName.view());
}

/// How a block treats an interval pin that says nothing.
enum class IntervalDefault {
  kWhenEmpty,        ///< an empty pin shows "24"
  kWhenEmptyOrZero,  ///< an empty pin or "0" shows "24"
};

/// Reads server, user, password, database and interval; an interval that says
/// nothing shows "24" on its pin (the log stores the text as it was read).
template <class LogSettings>
void ReadLogConnection(LogSettings& s, TextSlots& slots, const LogPins& pins,
                       IntervalDefault interval_default) noexcept {
  s.SqlServer.Assign(slots.Read(pins.sql_server));
  s.SqlUser.Assign(slots.Read(pins.user));
  s.SqlPassword.Assign(slots.Read(pins.password));
  s.SqlDatabase.Assign(slots.Read(pins.database));
  s.Interval.Assign(slots.Read(pins.interval));
  const bool unset = s.Interval.empty() ||
                     (interval_default == IntervalDefault::kWhenEmptyOrZero && s.Interval == "0");
  if (unset) slots.Write(pins.interval, "24");
}

/// Where a block shows trouble: a text pin for the message.
struct StatusDisplay {
  std::size_t text_slot;

  /// Shows `prefix` and `detail` as one message; raises `error_output` to high.
  void Show(TextSlots& slots, ValueArray& outputs, std::size_t error_output,
            std::string_view prefix, std::string_view detail = {}) const noexcept {
    Show(slots, prefix, detail);
    outputs.Set(error_output, kHigh);
  }
  /// Shows a message without touching any error output.
  void Show(TextSlots& slots, std::string_view prefix,
            std::string_view detail = {}) const noexcept {
    if (detail.empty()) {
      slots.Write(text_slot, prefix);
      return;
    }
    FixedText text(prefix);
    text.Append(detail);
    slots.Write(text_slot, text.view());
  }
};

/// The measurement log's result as the blocks keep it.
enum class LogOutcome : int { kWritten = 0, kNotOnline = 1, kNoSetup = 2 };

}  // namespace tamrix::block
