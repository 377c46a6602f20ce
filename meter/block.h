// The smart-meter block: pins, user elements, module state, the step and the reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/block/text.h"
#include "core/block/values.h"
#include "core/log/log.h"
#include "meter/telegram.h"

namespace tamrix::meter {

inline constexpr std::array<std::string_view, 9> kInputPins = {
    "/Clk", "$SID", "$Tbl", "$Serv", "$Port", "$Ip", "$Pwd", "$Usr", "$Int"};
inline constexpr std::array<std::string_view, 33> kOutputPins = {
    "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "TmeOut",
    "Conn",  "$181",  "$182",  "$281",  "$282",  "$170",  "$270",  "$3270", "$5270",
    "$7270", "$3170", "$5170", "$7170", "$2170", "$4170", "$6170", "$2270", "$4270",
    "$6270", "$Tar",  "$LstM", "$Gas",  "Error", "$Error"};

/// Input pins, output pins and text slots.
enum Pin : std::size_t {
  kInClock = 0,
  kSlotSensorId = 1,
  kSlotTable = 2,
  kSlotDatabase = 3,
  kSlotSqlPort = 4,
  kSlotSqlServer = 5,
  kSlotPassword = 6,
  kSlotUser = 7,
  kSlotInterval = 8,
  kOutTimeout = 8,
  kOutConn = 9,
  kOutError = 31,
  kSlotError = 32,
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
inline constexpr std::string_view kPrefixBusy = "P1 reading busy: ";
inline constexpr std::string_view kPrefixBadValue = "Telegram Error: no number in line ";

/// Time-outs below this many milliseconds are raised to it.
inline constexpr int kMinTimeoutMs = 1000;
/// Most bytes a reading takes before its "!"; a telegram is a few kB.
inline constexpr std::size_t kMaxTelegramBytes = 16384;
/// The whole receive stage lasts at most this many read time-outs.
inline constexpr int kReceiveStageReadTimeouts = 3;
/// Connect time-out of the measurement log in milliseconds.
inline constexpr int kLogConnectTimeoutMs = 15000;

/// What one loaded plug-in keeps, shared by all of its blocks.
struct MeterModule {
  log::LogSettings settings;
  /// Below 2 the next step reads the text inputs.
  int SettingsPhase = 0;
  /// Set at run start from elements 40 and 39, at least kMinTimeoutMs; ms.
  int MeterConnectTimeoutMs = 0;
  int MeterReadTimeoutMs = 0;
  /// The last telegram's values; all empty until the first telegram.
  MeterReading reading;
  /// Result of the most recent measurement-log call (0, 1 or 2); kept until the next call.
  int LogStatus = 0;
  /// The received text of the reading in progress.
  std::array<char, kMaxTelegramBytes> received{};
};

MeterModule& Module() noexcept;

/// Run start: lowers "TmeOut" and "Error", takes the time-outs, asks for the text settings.
/// The setup dialog; until it exists the settings stay as they are.
void Configure(block::ValueArray user) noexcept;
void SimStart(block::ValueArray outputs, block::ValueArray user) noexcept;

/// One step: text settings when due, "Conn", and a reading on a falling clock edge.
void CalculateEx(block::ValueArray inputs, block::ValueArray outputs, block::ValueArray user,
                 block::TextSlots slots) noexcept;

/// One whole reading: connect to the bridge in elements 42 to 50, receive one
/// telegram up to its "!", disconnect, decode onto slots 10 to 30, log when
/// element 51 is 1.0, and report on "TmeOut", "Error" and "$Error".
void ReadP1Telegram(block::ValueArray outputs, block::ValueArray user,
                    block::TextSlots slots) noexcept;

/// Puts a decoded telegram on the outputs and into the module's reading; false
/// when it held no telegram (nothing is then to be logged).
bool ApplyTelegram(const DecodedTelegram& decoded, block::ValueArray& outputs,
                   block::TextSlots& slots) noexcept;

/// Appends the reading to the measurement log when `log_wanted` and element 51
/// is 1.0, then shows LogStatus (also one left by an earlier reading).
void LogStep(bool log_wanted, const block::ValueArray& user, block::ValueArray& outputs,
             block::TextSlots& slots) noexcept;

}  // namespace tamrix::meter
