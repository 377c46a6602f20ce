// The smart-meter block: pins, user elements, module state, the step and the reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/block/cycle.h"
#include "core/block/text.h"
#include "core/block/values.h"
#include "core/log/log.h"
#include "meter/reader.h"
#include "meter/telegram.h"

namespace tamrix::meter {

inline constexpr std::array<std::string_view, 9> kInputPins = {
    "/Clk", "$SID", "$Tbl", "$Serv", "$Port", "$Ip", "$Pwd", "$Usr", "$Int"};
/// Output pins: numeric outputs and the text slots of the output side.
enum OutputPin : std::size_t {
  kOutTimeout = 8,
  kOutConn = 9,
  // kFirstValueSlot to kFirstValueSlot + kValueSlotCount - 1: the meter's values
  kOutError = 31,
  kSlotError = 32,
};

/// "nc" placeholders, the two flags, one pin per meter value, the error pins.
inline constexpr std::array<std::string_view, kSlotError + 1> kOutputPins = [] {
  std::array<std::string_view, kSlotError + 1> pins{};
  for (std::size_t i = 0; i < kOutTimeout; ++i) pins[i] = "nc";
  pins[kOutTimeout] = "TmeOut";
  pins[kOutConn] = "Conn";
  for (std::size_t i = 0; i < kValueSlotCount; ++i) pins[kFirstValueSlot + i] = kMeterValues[i].pin;
  pins[kOutError] = "Error";
  pins[kSlotError] = "$Error";
  return pins;
}();
static_assert(kFirstValueSlot == kOutConn + 1 && kFirstValueSlot + kValueSlotCount == kOutError);

/// Input pins: the clock and the text slots of the input side.
enum InputPin : std::size_t {
  kInClock = 0,
  kSlotSensorId = 1,
  kSlotTable = 2,
  kSlotDatabase = 3,
  kSlotSqlPort = 4,
  kSlotSqlServer = 5,
  kSlotPassword = 6,
  kSlotUser = 7,
  kSlotInterval = 8,
};

/// UserValues elements of the block.
enum Element : std::size_t {
  kElemReadTimeout = 39,     ///< ms
  kElemConnectTimeout = 40,  ///< ms
  kElemIp1 = 42,
  kElemIp2 = 44,
  kElemIp3 = 46,
  kElemIp4 = 48,
  kElemPort = 50,
  kElemLogSwitch = 51,  ///< exactly 1.0: readings go to the measurement log
  kElemDsmr45 = 52,     ///< exactly 1.0: DSMR 4/5 gas and CRC (DecodeOptions::dsmr45)
  kElemLastClock = 97,  ///< the clock input of the previous step, bit for bit
  kElemInstance = 100,
};

/// Messages on "$Error".
inline constexpr std::string_view kMsgConnected = "--- Connected with P1-Port ---";
inline constexpr std::string_view kMsgNoTelegram = "Geen Telegram ontvangen";
inline constexpr std::string_view kMsgNotOnline = "**** SQL dataBase Not Online **** ";
inline constexpr std::string_view kMsgNoLoginData = "**** No Login Data in Config **** ";
inline constexpr std::string_view kPrefixConnect = "Exception Error: ";
inline constexpr std::string_view kPrefixReceive = "Connection Error: ";
inline constexpr std::string_view kMsgBusy = "P1 reading busy: another reading is still running";
inline constexpr std::string_view kMsgCrcMismatch = "Telegram Error: CRC mismatch";
inline constexpr std::string_view kMsgNoValues = "Telegram Error: no values in telegram";
inline constexpr std::string_view kPrefixBadValue = "Telegram Error: no number in line ";

/// Time-outs below this many milliseconds are raised to it.
inline constexpr int kMinTimeoutMs = 1000;
/// Most bytes a reading takes before its "!"; a telegram is a few kB.
inline constexpr std::size_t kMaxTelegramBytes = 16384;

/// What one loaded plug-in keeps, shared by all of its blocks.
struct MeterModule {
  log::LogSettings settings;
  /// kRead: the next step reads the text inputs.
  block::SettingsPhase settings_phase = block::SettingsPhase::kRead;
  /// Set at run start from elements 40 and 39, at least kMinTimeoutMs; ms.
  int MeterConnectTimeoutMs = 0;
  int MeterReadTimeoutMs = 0;
  /// The last telegram's values; all empty until the first telegram.
  MeterReading reading;
  /// Result of the most recent measurement-log call; kept until the next call.
  block::LogOutcome LogStatus = block::LogOutcome::kWritten;
  /// The received text of the reading in progress, and room for a CRC after its "!".
  std::array<char, kMaxTelegramBytes + kCrcTailBytes> received{};
  /// Instance numbers of the blocks that gave the DSMR 4/5 hint this run; each
  /// block clears its own at SimStart. A block past the last entry stays quiet.
  std::array<block::Wide, 32> hinted{};
  std::size_t hinted_count = 0;
};

MeterModule& Module() noexcept;

/// Run start: lowers "TmeOut" and "Error", takes the time-outs, asks for the text settings.
void SimStart(block::ValueArray outputs, block::ValueArray user) noexcept;

/// One step: text settings when due, "Conn", and a reading on a falling clock edge.
void CalculateEx(block::ValueArray inputs, block::ValueArray outputs, block::ValueArray user,
                 block::TextSlots slots) noexcept;

/// The falling edge's work: read the bridge in elements 42 to 50, decode onto
/// slots 10 to 30 (DSMR 4/5 gas and CRC when element 52 is 1.0), log when
/// element 51 is 1.0, and report on "TmeOut", "Error" and "$Error".
void TakeReading(block::ValueArray outputs, block::ValueArray user,
                 block::TextSlots slots) noexcept;

}  // namespace tamrix::meter
