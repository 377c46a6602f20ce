#include "meter/block.h"

#include <cstdint>
#include <cstdio>

#include "core/platform/local_time.h"

namespace tamrix::meter {

using block::kHigh;
using block::kLow;
using block::TextSlots;
using block::ValueArray;

MeterModule& Module() noexcept {
  static MeterModule module;
  return module;
}

namespace {

// A time-out element in whole milliseconds, at least kMinTimeoutMs; NaN counts as too small.
int TimeoutFrom(block::Wide element) noexcept {
  const block::Wide ms = block::RoundHalfEven(element);
  if (!(ms >= kMinTimeoutMs)) return kMinTimeoutMs;
  if (ms > static_cast<block::Wide>(INT32_MAX)) return INT32_MAX;
  return static_cast<int>(ms);
}

void ReadSettings(TextSlots& slots, int year) noexcept {
  MeterModule& m = Module();
  log::LogSettings& s = m.settings;

  s.SensorId.Assign(slots.Read(kSlotSensorId));
  if (s.SensorId.empty() || s.SensorId == "0") slots.Write(kSlotSensorId, "1");
  s.SqlPort.Assign(slots.Read(kSlotSqlPort));

  char suffix[16];
  const int n = std::snprintf(suffix, sizeof suffix, "_%d", year);
  s.TableName.Assign(slots.Read(kSlotTable));
  s.TableName.Append(std::string_view(suffix, n > 0 ? static_cast<std::size_t>(n) : 0));
  slots.Write(kSlotTable, s.TableName.view());

  s.SqlServer.Assign(slots.Read(kSlotSqlServer));
  s.SqlUser.Assign(slots.Read(kSlotUser));
  s.SqlPassword.Assign(slots.Read(kSlotPassword));
  s.SqlDatabase.Assign(slots.Read(kSlotDatabase));
  s.Interval.Assign(slots.Read(kSlotInterval));
  if (s.Interval.empty()) slots.Write(kSlotInterval, "24");
  m.SettingsPhase = 2;
}

}  // namespace

void Configure(ValueArray user) noexcept {
  (void)user;
}

void SimStart(ValueArray outputs, ValueArray user) noexcept {
  MeterModule& m = Module();
  outputs.Set(kOutTimeout, kLow);
  outputs.Set(kOutError, kLow);
  m.MeterConnectTimeoutMs = TimeoutFrom(user.Get(kElemConnectTimeout));
  m.MeterReadTimeoutMs = TimeoutFrom(user.Get(kElemReadTimeout));
  m.SettingsPhase = 1;
}

void CalculateEx(ValueArray inputs, ValueArray outputs, ValueArray user, TextSlots slots) noexcept {
  const int year = platform::Now().year;
  if (Module().SettingsPhase < 2) ReadSettings(slots, year);

  const block::Wide clock = inputs.Get(kInClock);
  const bool clock_high = block::IsHighLevel(clock);
  if (clock_high) outputs.Set(kOutConn, kHigh);
  if (!clock_high && user.IsHigh(kElemLastClock)) ReadP1Telegram(outputs, user, slots);
  user.SetRaw(kElemLastClock, inputs.Raw(kInClock));
  // Exactly 2.5 is low for the edge but leaves "Conn" as it was.
  if (clock < block::kLogicThreshold) outputs.Set(kOutConn, kLow);
}

bool ApplyTelegram(const DecodedTelegram& decoded, ValueArray& outputs, TextSlots& slots) noexcept {
  if (!decoded.header_seen) {
    outputs.Set(kOutError, kHigh);
    slots.Write(kSlotError, kMsgNoTelegram);
    return false;
  }
  MeterModule& m = Module();
  m.reading = decoded.reading;
  // A slot whose line is missing keeps its text; its reading value is "0".
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    if (decoded.SlotFound(i)) slots.Write(kFirstValueSlot + i, SlotValue(m.reading, i).view());
  }
  if (decoded.bad_value) {
    block::FixedText message(kPrefixBadValue);
    message.Append(decoded.bad_line.view());
    outputs.Set(kOutError, kHigh);
    slots.Write(kSlotError, message.view());
  }
  return true;
}

void LogStep(bool log_wanted, const ValueArray& user, ValueArray& outputs,
             TextSlots& slots) noexcept {
  MeterModule& m = Module();
  if (log_wanted && user.Get(kElemLogSwitch) == 1.0L) {
    const auto values = LoggedValues(m.reading);
    const log::LogTarget target{log::Layout::kMeter, kLogConnectTimeoutMs};
    m.LogStatus = log::LogMeasurement(m.settings, target, values, ',');
  }
  // The status of the most recent log call stands until the log runs again.
  if (m.LogStatus == log::kLogNotOnline) {
    slots.Write(kSlotError, kMsgNotOnline);
    outputs.Set(kOutError, kHigh);
  } else if (m.LogStatus == log::kLogNoSetup) {
    slots.Write(kSlotError, kMsgNoLoginData);
    outputs.Set(kOutError, kHigh);
  }
}

}  // namespace tamrix::meter
