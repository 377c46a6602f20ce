#include "inverter/block.h"

#include <cstdio>
#include <cstring>

#include "core/block/number_text.h"
#include "core/platform/local_time.h"
#include "inverter/build_policy.h"

namespace tamrix::inverter {

using block::kHigh;
using block::kLow;
using block::NumberText;
using block::TextSlots;
using block::ValueArray;

InverterModule& Module() noexcept {
  static InverterModule module;
  return module;
}

namespace {

// Read once, as the host's runtime does at start-up; every text of the plug-in uses it.
char DecimalSeparator() noexcept {
  static const char separator = platform::RegionalDecimalSeparator();
  return separator;
}

int GetSettingsPhase(const ValueArray& user) noexcept {
  if constexpr (kPolicy.status_in_user_values) {
    return user.Get(kElemSettingsPhase) < 2 ? 1 : 2;
  } else {
    return Module().SettingsPhase;
  }
}

void SetSettingsPhase(ValueArray& user, int phase) noexcept {
  if constexpr (kPolicy.status_in_user_values) {
    user.Set(kElemSettingsPhase, phase);
  } else {
    Module().SettingsPhase = phase;
  }
}

// A setting that cannot be used stops the step; the user sees which one.
void ReportRangeFault(ValueArray& outputs, TextSlots& slots, std::size_t element) noexcept {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "*** Setting out of range: element %u ***",
                              static_cast<unsigned>(element));
  slots.Write(kSlotText, std::string_view(text, static_cast<std::size_t>(n)));
  outputs.Set(kOutErr, kHigh);
}

void ShowStatus(int status, ValueArray& outputs, TextSlots& slots) noexcept {
  std::string_view message;
  bool raise = true;
  switch (status) {
    case 1:
      message = kMsgNoDatabase;
      break;
    case 2:
      message = kMsgNoSetup;
      break;
    case 3:
      message = kMsgNoAddress;
      raise = false;
      break;
    case 4:
      message = kMsgTimeout;
      break;
    case 7:
      message = kMsgFailed;
      break;
    default:
      return;
  }
  slots.Write(kSlotText, message);
  if (raise) outputs.Set(kOutErr, kHigh);
}

// Reads the text settings and the time-outs; false after a range fault.
bool ReadSettings(ValueArray& outputs, ValueArray& user, TextSlots& slots) noexcept {
  InverterModule& m = Module();
  log::LogSettings& s = m.settings;
  s.SqlPort.Assign(slots.Read(kSlotSqlPort));

  char year[16];
  const int n = std::snprintf(year, sizeof year, "_%d", platform::Now().year);
  s.TableName.Assign(slots.Read(kSlotTable));
  s.TableName.Append(std::string_view(year, static_cast<std::size_t>(n)));
  slots.Write(kSlotTable, s.TableName.view());

  const auto connect = block::RoundedInRange(user.Get(kElemConnectTimeout), INT32_MIN, INT32_MAX);
  if (!connect) {
    ReportRangeFault(outputs, slots, kElemConnectTimeout);
    return false;
  }
  m.ConnectTimeoutMs = static_cast<std::int32_t>(*connect);
  const auto freeze = block::RoundedInRange(user.Get(kElemFreezeTimeout), INT32_MIN, INT32_MAX);
  if (!freeze) {
    ReportRangeFault(outputs, slots, kElemFreezeTimeout);
    return false;
  }
  m.FreezeTimeoutMs = static_cast<std::int32_t>(*freeze);

  s.SqlServer.Assign(slots.Read(kSlotSqlServer));
  s.SqlUser.Assign(slots.Read(kSlotUser));
  s.SqlPassword.Assign(slots.Read(kSlotPassword));
  s.SqlDatabase.Assign(slots.Read(kSlotDatabase));
  s.Interval.Assign(slots.Read(kSlotInterval));
  if (s.Interval.empty() || s.Interval == "0") slots.Write(kSlotInterval, "24");
  SetSettingsPhase(user, 2);
  return true;
}

}  // namespace

int GetPollStatus(const ValueArray& user) noexcept {
  if constexpr (kPolicy.status_in_user_values) {
    // Only the values the block writes have a meaning; anything else shows nothing.
    const block::Wide v = user.Get(kElemPollStatus);
    for (const int status : {1, 2, 3, 4, 7}) {
      if (v == status) return status;
    }
    return 0;
  } else {
    return Module().PollStatus;
  }
}

void SetPollStatus(ValueArray& user, int status) noexcept {
  if constexpr (kPolicy.status_in_user_values) {
    user.Set(kElemPollStatus, status);
  } else {
    Module().PollStatus = status;
  }
}

char RegionalSeparator() noexcept {
  return DecimalSeparator();
}

void Configure(ValueArray user) noexcept {
  (void)user;
}

void SimStart(ValueArray outputs, ValueArray user) noexcept {
  outputs.Set(kOutCom, kLow);
  SetSettingsPhase(user, 1);
  SetPollStatus(user, 0);
  if constexpr (kPolicy.sim_start_lowers_err) outputs.Set(kOutErr, kLow);
}

void CalculateEx(ValueArray inputs, ValueArray outputs, ValueArray user, TextSlots slots) {
  InverterModule& m = Module();
  const block::ExtendedBytes id_raw = user.Raw(kElemInverter);
  if (!m.id_valid || id_raw != m.id_raw) {
    m.id_text.Assign(NumberText(user.Get(kElemInverter), DecimalSeparator()).view());
    m.id_raw = id_raw;
    m.id_valid = true;
  }
  slots.Write(kSlotId, m.id_text.view());
  slots.Write(kSlotLocationOut, slots.Read(kSlotLocationIn));
  m.settings.SensorId.Assign(slots.Read(kSlotSensorId));

  const std::uint8_t* frame_raw = user.At(kElemFrameFirst);
  if (!m.frame_valid || std::memcmp(frame_raw, m.frame_raw.data(), m.frame_raw.size()) != 0) {
    m.frame_valid = false;
    for (std::size_t e = kElemFrameFirst; e <= kElemFrameLast; ++e) {
      const auto byte = block::RoundedInRange(user.Get(e), 0, 255);
      if (!byte) {
        ReportRangeFault(outputs, slots, e);
        return;
      }
      m.request_frame[e - kElemFrameFirst] = static_cast<std::uint8_t>(*byte);
    }
    std::memcpy(m.frame_raw.data(), frame_raw, m.frame_raw.size());
    m.frame_valid = true;
  }

  if (GetSettingsPhase(user) < 2 && !ReadSettings(outputs, user, slots)) return;

  ShowStatus(GetPollStatus(user), outputs, slots);

  const block::Wide clock = inputs.Get(kInClock);
  const bool clock_high = block::IsHighLevel(clock);
  const bool was_high = user.IsHigh(kElemLastClock);
  const bool enabled = inputs.IsHigh(kInEnable);
  if (clock_high && enabled) outputs.Set(kOutCom, kHigh);
  if (!clock_high && was_high && enabled) InverterPoll(user, outputs, slots);
  user.SetRaw(kElemLastClock, inputs.Raw(kInClock));
  if (clock < block::kLogicThreshold) {
    outputs.Set(kOutCom, kLow);
    if constexpr (kPolicy.low_clock_writes_dashes) slots.Write(kSlotText, "--");
  }
}

}  // namespace tamrix::inverter
