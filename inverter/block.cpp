/*
 * Runs the inverter block's step. Each call refreshes the "$Id" and location texts, rereads the
 * request frame and, while the settings phase asks for it, the log settings. It then shows the
 * stored poll status and drives "Com" from the clock. On a falling clock edge with the enable
 * high, Poll runs one PollInverter exchange, writes the reading to the text pins, may log it, and
 * stores the new status. All blocks share one InverterModule for cached settings, frame and texts;
 * where the status and phase live depends on the build policy.
 */
#include "inverter/block.h"

#include <cstdio>
#include <cstring>

#include "core/block/cycle.h"
#include "core/block/diagnose.h"
#include "core/block/number_text.h"
#include "core/platform/local_time.h"
#include "inverter/layout.h"

namespace tamrix::inverter {

using block::kHigh;
using block::kLow;
using block::NumberText;
using block::TextSlots;
using block::ValueArray;

// One instance per loaded plug-in, built on first call; every block reads and writes this same
// state.
InverterModule& Module() noexcept {
  static InverterModule module;
  return module;
}

PollStatus UserValuesStatus::poll_status(const ValueArray& user) const noexcept {
  // Only the values the block writes have a meaning; anything else shows nothing.
  const block::Wide v = user.Get(kElemPollStatus);
  // Non-integers and values outside 1 to 7 read as kDone; 5 and 6 pass this test but match no
  // case, so 3 gives kNoAddress while 5 gives kDone.
  if (!(v >= 1 && v <= 7)) return PollStatus::kDone;  // NaN included
  const int n = static_cast<int>(v);
  if (n != v) return PollStatus::kDone;
  switch (static_cast<PollStatus>(n)) {
    case PollStatus::kNoDatabase:
    case PollStatus::kNoSetup:
    case PollStatus::kNoAddress:
    case PollStatus::kTimeout:
    case PollStatus::kFailed:
      return static_cast<PollStatus>(n);
    case PollStatus::kDone:
      break;
  }
  return PollStatus::kDone;
}

void UserValuesStatus::set_poll_status(ValueArray& user, PollStatus status) noexcept {
  user.Set(kElemPollStatus, static_cast<int>(status));
}

SettingsPhase UserValuesStatus::settings_phase(const ValueArray& user) const noexcept {
  // Any value below 2 reads as kRead; NaN compares false and reads as kDone.
  return user.Get(kElemSettingsPhase) < 2 ? SettingsPhase::kRead : SettingsPhase::kDone;
}

void UserValuesStatus::set_settings_phase(ValueArray& user, SettingsPhase phase) noexcept {
  user.Set(kElemSettingsPhase, static_cast<int>(phase));
}

namespace {

constexpr block::LogPins kLogPins{kSlotTable,    kSlotDatabase, kSlotSqlPort, kSlotSqlServer,
                                  kSlotPassword, kSlotUser,     kSlotInterval};
constexpr block::StatusDisplay kStatus{kSlotText};

// Read once, as the host's runtime does at start-up; every text of the plug-in uses it.
char DecimalSeparator() noexcept {
  static const char separator = platform::RegionalDecimalSeparator();
  return separator;
}

// A setting that cannot be used stops the step; the user sees which one.
void ReportRangeFault(ValueArray& outputs, TextSlots& slots, std::size_t element) noexcept {
  char text[64];
  // For element 54 this gives "*** Setting out of range: element 54 ***"; 64 bytes hold the text
  // for any unsigned element number.
  const int n = std::snprintf(text, sizeof text, "*** Setting out of range: element %u ***",
                              static_cast<unsigned>(element));
  kStatus.Show(slots, outputs, kOutErr, std::string_view(text, static_cast<std::size_t>(n)));
}

void ShowStatus(PollStatus status, ValueArray& outputs, TextSlots& slots) noexcept {
  switch (status) {
    case PollStatus::kNoDatabase:
      return kStatus.Show(slots, outputs, kOutErr, kMsgNoDatabase);
    case PollStatus::kNoSetup:
      return kStatus.Show(slots, outputs, kOutErr, kMsgNoSetup);
    case PollStatus::kNoAddress:
      // Status 3 uses the overload without outputs and kOutErr, so showing it leaves "Err"
      // unchanged; only the Loods policy raises "Err" for it, in Poll.
      return kStatus.Show(slots, kMsgNoAddress);
    case PollStatus::kTimeout:
      return kStatus.Show(slots, outputs, kOutErr, kMsgTimeout);
    case PollStatus::kFailed:
      return kStatus.Show(slots, outputs, kOutErr, kMsgFailed);
    case PollStatus::kDone:
      return;
  }
}

// Reads the text settings and the time-outs; false after a range fault.
bool ReadSettings(ValueArray& outputs, ValueArray& user, TextSlots& slots) noexcept {
  InverterModule& m = Module();
  // A range fault below returns before the phase becomes kDone, so the whole read repeats on every
  // step until the fault is gone.
  block::ReadLogTable(m.settings, slots, kLogPins, platform::Now().year);

  // The element must round to a value that fits std::int32_t; 1e10, for example, reports element
  // 54.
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

  block::ReadLogConnection(m.settings, slots, kLogPins, block::IntervalDefault::kWhenEmptyOrZero);
  m.status.set_settings_phase(user, SettingsPhase::kDone);
  return true;
}

// The request bytes from elements 35 to 50, rounded again only when they
// changed; false after a range fault.
bool ReadRequestFrame(ValueArray& outputs, const ValueArray& user, TextSlots& slots) noexcept {
  InverterModule& m = Module();
  const std::uint8_t* frame_raw = user.At(kElemFrameFirst);
  // An unchanged frame costs one memcmp per step; any changed byte forces all 16 elements to be
  // rounded again.
  if (m.frame_valid && std::memcmp(frame_raw, m.frame_raw.data(), m.frame_raw.size()) == 0) {
    return true;
  }
  // Cleared first, so a fault partway through leaves no half-built frame counted as valid.
  m.frame_valid = false;
  for (std::size_t e = kElemFrameFirst; e <= kElemFrameLast; ++e) {
    // A value of 300, for example, stops the step and reports this element's number.
    const auto byte = block::RoundedInRange(user.Get(e), 0, 255);
    if (!byte) {
      ReportRangeFault(outputs, slots, e);
      return false;
    }
    m.request_frame[e - kElemFrameFirst] = static_cast<std::uint8_t>(*byte);
  }
  std::memcpy(m.frame_raw.data(), frame_raw, m.frame_raw.size());
  m.frame_valid = true;
  return true;
}

PollSettings PollSettingsFrom(const ValueArray& user) noexcept {
  const InverterModule& m = Module();
  const char sep = DecimalSeparator();
  PollSettings s;
  // Time-outs and frame are those of the last successful ReadSettings and ReadRequestFrame.
  SetPollAddress(user, sep, s);
  s.connect_timeout_ms = m.ConnectTimeoutMs;
  s.reply_timeout_ms = m.FreezeTimeoutMs;
  s.request = m.request_frame;
  s.separator = sep;
  return s;
}

PollStatus StatusOf(PollOutcome outcome) noexcept {
  switch (outcome) {
    case PollOutcome::kDone:
      return PollStatus::kDone;
    case PollOutcome::kNoAddress:
      return PollStatus::kNoAddress;
    case PollOutcome::kTimeout:
      return PollStatus::kTimeout;
    case PollOutcome::kFailed:
      break;
  }
  return PollStatus::kFailed;
}

void ShowReading(const PollResult& r, TextSlots& slots) noexcept {
  slots.Write(kSerialSlot, r.serial.view());
  for (const InverterValue& v : kInverterValues) slots.Write(v.slot, (r.reading.*v.text).view());
}

// The layout's value columns are fed by the value table: each logged value
// names its column and its pin where the layout expects them.
static_assert([] {
  std::size_t logged = 0;
  for (const InverterValue& v : kInverterValues) {
    if (v.log_column < 0) continue;
    const auto at = static_cast<std::size_t>(v.log_column);
    // The + 2 skips DatumTijd and SensorID, which no value feeds.
    if (at >= kLoggedPins.size() || kLoggedPins[at] != v.pin || kLogColumns[at + 2] != v.name)
      return false;
    ++logged;
  }
  return logged == kLoggedPins.size();
}());

PollStatus LogReading(const InverterReading& r, const ValueArray& user) noexcept {
  const auto values = LoggedValues(r);
  const log::LogTarget target{kLogLayout, kPolicy.log_connect_timeout_ms, kPolicy.name};
  log::LogReport report;
  const block::LogOutcome logged =
      log::LogMeasurement(Module().settings, target, values, DecimalSeparator(), &report);
  // A non-empty report line goes to the diagnostics whatever the outcome.
  if (const std::string line = report.Line(); !line.empty()) {
    block::DiagnoseBlock(kPolicy.name, user, block::DiagnosticKind::kLog, line, report.timed_out);
  }
  switch (logged) {
    case block::LogOutcome::kWritten:
      return PollStatus::kDone;
    case block::LogOutcome::kNotOnline:
      return PollStatus::kNoDatabase;
    case block::LogOutcome::kNoSetup:
      return PollStatus::kNoSetup;
  }
  return PollStatus::kNoDatabase;
}

// The falling edge: one exchange, then the outputs, the status and the log.
void Poll(ValueArray& outputs, ValueArray& user, TextSlots& slots) {
  InverterModule& m = Module();
  m.status.set_poll_status(user, PollStatus::kDone);
  const PollResult result = PollInverter(PollSettingsFrom(user));
  PollStatus status = StatusOf(result.outcome);
  if (result.outcome == PollOutcome::kDone) {
    ShowReading(result, slots);
    // Logging needs a decoded reading and element 53 exactly 1; its result replaces kDone, so a
    // failed log shows status 1 or 2 while the pins show fresh values.
    if (user.Get(kElemLogSwitch) == 1.0L) status = LogReading(result.reading, user);
  } else {
    block::DiagnoseBlock(kPolicy.name, user, block::DiagnosticKind::kPoll, result.failure.view(),
                         result.timed_out || result.outcome == PollOutcome::kTimeout);
  }
  if (result.outcome == PollOutcome::kNoAddress && kPolicy.status3_raises_err) {
    outputs.Set(kOutErr, kHigh);
  }
  m.status.set_poll_status(user, status);
}

}  // namespace

// "Com" goes low, the phase returns to kRead so the first step rereads the settings, and the
// status clears; only Zolder lowers "Err".
void SimStart(ValueArray outputs, ValueArray user) noexcept {
  InverterModule& m = Module();
  outputs.Set(kOutCom, kLow);
  m.status.set_settings_phase(user, SettingsPhase::kRead);
  m.status.set_poll_status(user, PollStatus::kDone);
  if constexpr (kPolicy.sim_start_lowers_err) outputs.Set(kOutErr, kLow);
}

void CalculateEx(ValueArray inputs, ValueArray outputs, ValueArray user, TextSlots slots) {
  InverterModule& m = Module();
  const block::ExtendedBytes id_raw = user.Raw(kElemInverter);
  // The number is formatted only on first use or when its raw bytes change.
  if (!m.id_valid || id_raw != m.id_raw) {
    m.id_text.Assign(NumberText(user.Get(kElemInverter), DecimalSeparator()).view());
    m.id_raw = id_raw;
    m.id_valid = true;
  }
  slots.Write(kSlotId, m.id_text.view());
  slots.Write(kSlotLocationOut, slots.Read(kSlotLocationIn));
  // These run before any early return, so they follow the inputs even while a setting is out of
  // range.
  m.settings.SensorId.Assign(slots.Read(kSlotSensorId));

  // Either failure returns here, skipping the status display, "Com" and the poll for this step.
  if (!ReadRequestFrame(outputs, user, slots)) return;
  if (m.status.settings_phase(user) == SettingsPhase::kRead &&
      !ReadSettings(outputs, user, slots)) {
    return;
  }

  // This shows the status from an earlier poll; a poll made below shows on the next step.
  ShowStatus(m.status.poll_status(user), outputs, slots);

  // The edge is judged against the clock stored in element 51 by the previous step.
  const block::ClockEdge clock(inputs, kInClock, user, kElemLastClock);
  const bool enabled = inputs.IsHigh(kInEnable);
  if (clock.high() && enabled) outputs.Set(kOutCom, kHigh);
  if (clock.falling() && enabled) Poll(outputs, user, slots);
  clock.Store(user);
  // A clock below the threshold drops "Com" even after a poll in the same step.
  if (clock.below_threshold()) {
    outputs.Set(kOutCom, kLow);
    if constexpr (kPolicy.low_clock_writes_dashes) slots.Write(kSlotText, "--");
  }
}

}  // namespace tamrix::inverter
