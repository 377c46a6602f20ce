#include "meter/block.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "core/block/diagnose.h"
#include "core/platform/local_time.h"
#include "meter/bridge_settings.h"
#include "meter/generation.h"
#include "meter/layout.h"
#include "meter/reader.h"

namespace tamrix::meter {

using block::FixedText;
using block::kHigh;
using block::kLow;
using block::TextSlots;
using block::ValueArray;

MeterModule& Module() noexcept {
  static MeterModule module;
  return module;
}

namespace {

constexpr block::LogPins kLogPins{kSlotTable,    kSlotDatabase, kSlotSqlPort, kSlotSqlServer,
                                  kSlotPassword, kSlotUser,     kSlotInterval};
constexpr block::StatusDisplay kStatus{kSlotError};

// Names the block in every diagnostic line.
constexpr std::string_view kPluginName = "Tesmora";

void ReadSettings(TextSlots& slots, int year) noexcept {
  MeterModule& m = Module();
  log::LogSettings& s = m.settings;
  s.SensorId.Assign(slots.Read(kSlotSensorId));
  if (s.SensorId.empty() || s.SensorId == "0") slots.Write(kSlotSensorId, "1");
  block::ReadLogTable(s, slots, kLogPins, year);
  block::ReadLogConnection(s, slots, kLogPins, block::IntervalDefault::kWhenEmpty);
  m.settings_phase = block::SettingsPhase::kDone;
}

// Puts a decoded telegram on the outputs and into the module's reading, and
// says in the diagnostics what was wrong with it; false when it is no reading
// (nothing is then to be logged).
bool ShowTelegram(const DecodedTelegram& decoded, const ValueArray& user, ValueArray& outputs,
                  TextSlots& slots) noexcept {
  const auto diagnose = [&](std::string_view cause) {
    block::DiagnoseBlock(kPluginName, user, block::DiagnosticKind::kReading, cause);
  };
  const auto diagnose_line = [&](std::string_view what) {
    FixedText cause(what);
    cause.Append(decoded.fault_line.view());
    diagnose(cause.view());
  };
  // Neither a corrupted telegram nor one without a single value is a reading.
  switch (decoded.fault) {
    case TelegramFault::kNoHeader:
      diagnose("no telegram header (\"/\") in what arrived");
      kStatus.Show(slots, outputs, kOutError, kMsgNoTelegram);
      return false;
    case TelegramFault::kCrcMismatch:
      diagnose("the telegram's CRC does not match");
      kStatus.Show(slots, outputs, kOutError, kMsgCrcMismatch);
      return false;
    case TelegramFault::kNoValues:
      diagnose("no line with a known code");
      kStatus.Show(slots, outputs, kOutError, kMsgNoValues);
      return false;
    case TelegramFault::kBadValue:
      diagnose_line("no number in line ");
      break;
    case TelegramFault::kOddUnit:
      diagnose_line("unit not known, value taken as sent: ");
      break;
    case TelegramFault::kNone:
      break;
  }
  MeterModule& m = Module();
  m.reading = decoded.reading;
  // A slot whose line is missing keeps its text; its reading value is "0".
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    if (decoded.SlotFound(i)) slots.Write(kFirstValueSlot + i, SlotValue(m.reading, i).view());
  }
  if (decoded.fault == TelegramFault::kBadValue) {
    kStatus.Show(slots, outputs, kOutError, kPrefixBadValue, decoded.fault_line.view());
  }
  return true;
}

// Appends the reading to the measurement log when `log_wanted` and element 51
// is 1.0, then shows the log's status (also one left by an earlier reading).
void LogReading(bool log_wanted, const ValueArray& user, ValueArray& outputs,
                TextSlots& slots) noexcept {
  MeterModule& m = Module();
  if (log_wanted && user.Get(kElemLogSwitch) == 1.0L) {
    const auto values = LoggedValues(m.reading);
    const log::LogTarget target{kLogLayout, kLogConnectTimeoutMs, kPluginName};
    log::LogReport report;
    m.LogStatus = log::LogMeasurement(m.settings, target, values, ',', &report);
    if (const std::string line = report.Line(); !line.empty()) {
      block::DiagnoseBlock(kPluginName, user, block::DiagnosticKind::kLog, line, report.timed_out);
    }
  }
  // The status of the most recent log call stands until the log runs again.
  switch (m.LogStatus) {
    case block::LogOutcome::kNotOnline:
      return kStatus.Show(slots, outputs, kOutError, kMsgNotOnline);
    case block::LogOutcome::kNoSetup:
      return kStatus.Show(slots, outputs, kOutError, kMsgNoLoginData);
    case block::LogOutcome::kWritten:
      return;
  }
}

// A meter that sends DSMR 4 or 5 while the box is off loses its gas and its
// CRC check without any other sign: say so once per block and run.
void HintDsmr45(std::string_view telegram, const ValueArray& user) noexcept {
  MeterModule& m = Module();
  const block::Wide instance = user.Get(block::kElemInstanceNumber);
  const auto end = m.hinted.begin() + static_cast<std::ptrdiff_t>(m.hinted_count);
  // Said once: after that the telegram need not be read again for it.
  if (std::find(m.hinted.begin(), end, instance) != end || m.hinted_count == m.hinted.size()) {
    return;
  }
  const TelegramGeneration generation = GenerationOf(telegram);
  if (!generation.NeedsDsmr45()) return;
  m.hinted[m.hinted_count++] = instance;
  FixedText hint = Dsmr45HintWhat(generation);
  hint.Append(": ");
  hint.Append(kDsmr45HintWhy);
  block::DiagnoseBlock(kPluginName, user, block::DiagnosticKind::kHint, hint.view());
}

// A new run of the block may give its hint again.
void ForgetHint(const ValueArray& user) noexcept {
  MeterModule& m = Module();
  const block::Wide instance = user.Get(block::kElemInstanceNumber);
  const auto end = m.hinted.begin() + static_cast<std::ptrdiff_t>(m.hinted_count);
  const auto last = std::remove(m.hinted.begin(), end, instance);
  m.hinted_count = static_cast<std::size_t>(last - m.hinted.begin());
}

}  // namespace

void SimStart(ValueArray outputs, ValueArray user) noexcept {
  MeterModule& m = Module();
  outputs.Set(kOutTimeout, kLow);
  outputs.Set(kOutError, kLow);
  m.MeterConnectTimeoutMs = TimeoutFrom(user.Get(kElemConnectTimeout));
  m.MeterReadTimeoutMs = TimeoutFrom(user.Get(kElemReadTimeout));
  m.settings_phase = block::SettingsPhase::kRead;
  ForgetHint(user);
}

void CalculateEx(ValueArray inputs, ValueArray outputs, ValueArray user, TextSlots slots) noexcept {
  // The year names the table; the clock is read only when the settings are.
  if (Module().settings_phase == block::SettingsPhase::kRead)
    ReadSettings(slots, platform::Now().year);

  const block::ClockEdge clock(inputs, kInClock, user, kElemLastClock);
  if (clock.high()) outputs.Set(kOutConn, kHigh);
  if (clock.falling()) TakeReading(outputs, user, slots);
  clock.Store(user);
  // Exactly 2.5 is low for the edge but leaves "Conn" as it was.
  if (clock.below_threshold()) outputs.Set(kOutConn, kLow);
}

void TakeReading(ValueArray outputs, ValueArray user, TextSlots slots) noexcept {
  MeterModule& m = Module();
  const ReaderSettings settings =
      ReaderSettingsFrom(user, m.MeterConnectTimeoutMs, m.MeterReadTimeoutMs, m.received);
  ReadResult r;
  {
    BridgeReader reader;
    // Both flags go low, and the connection shows, before the waits: a host
    // that repaints while the reader lets its messages through sees the reading.
    outputs.Set(kOutTimeout, kLow);
    outputs.Set(kOutError, kLow);
    r = reader.Connect(settings);
    if (r.outcome == ReadOutcome::kDone) {
      kStatus.Show(slots, kMsgConnected);
      r = reader.Receive(settings);
    }
  }  // the socket, then the anti-freeze, are released before the log runs
  if (r.outcome != ReadOutcome::kDone) {
    FixedText cause(settings.host.view());
    cause.Append(":");
    cause.Append(settings.port.view());
    cause.Append(r.outcome == ReadOutcome::kConnectFailed ? ": connect: " : ": receive: ");
    cause.Append(r.failure.view());
    const bool timed_out = r.outcome == ReadOutcome::kConnectFailed
                               ? r.timed_out
                               : r.stop == ReceiveStop::kTime || r.stop == ReceiveStop::kIdle;
    block::DiagnoseBlock(kPluginName, user, block::DiagnosticKind::kReading, cause.view(),
                         timed_out);
  }
  switch (r.outcome) {
    case ReadOutcome::kBusy:
      return kStatus.Show(slots, outputs, kOutError, kMsgBusy);
    case ReadOutcome::kConnectFailed:
      return kStatus.Show(slots, outputs, kOutTimeout, kPrefixConnect, r.failure.view());
    case ReadOutcome::kReceiveFailed:
      return kStatus.Show(slots, outputs, kOutError, kPrefixReceive, r.failure.view());
    case ReadOutcome::kDone:
      break;
  }
  if (!settings.read_crc) HintDsmr45(r.text, user);
  const DecodeOptions options{.dsmr45 = settings.read_crc};
  const DecodedTelegram decoded = DecodeTelegram(r.text, options);
  const bool log_wanted = ShowTelegram(decoded, user, outputs, slots);
  LogReading(log_wanted, user, outputs, slots);
}

}  // namespace tamrix::meter
