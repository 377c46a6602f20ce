// The meter block's pins and the texts it shows on "$Error": what a reader
// outside the block (the host) may know of it without its wire code.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

}  // namespace tamrix::meter
