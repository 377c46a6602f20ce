// The inverter block's pins and the status texts it shows: what a reader
// outside the block (the host) may know of it without its wire code.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "inverter/values.h"

namespace tamrix::inverter {

inline constexpr std::array<std::string_view, 11> kInputPins = {
    "Clk", "Time", "$GID", "$Tbl", "$Serv", "$Port", "$Ip", "$Pwd", "$Usr", "$Int", "$Loc"};
inline constexpr std::array<std::string_view, 24> kOutputPins = {
    "nc",   "nc",   "nc",   "nc",   "nc",    "nc",    "nc",   "nc",
    "nc",   "Err",  "Com",  "$Id",  "$Tmp",  "$Etdy", "$PAC", "$VAC",
    "$IAC", "$VPV", "$IPV", "$S/N", "$Etot", "$UpT",  "$Txt", "$Loc"};

/// Input pins: numeric inputs and the text slots of the input side.
enum InputPin : std::size_t {
  kInClock = 0,
  kInEnable = 1,
  kSlotSensorId = 2,
  kSlotTable = 3,
  kSlotDatabase = 4,
  kSlotSqlPort = 5,
  kSlotSqlServer = 6,
  kSlotPassword = 7,
  kSlotUser = 8,
  kSlotInterval = 9,
  kSlotLocationIn = 10,
};

/// Output pins: numeric outputs and the text slots of the output side.
enum OutputPin : std::size_t {
  kOutErr = 9,
  kOutCom = 10,
  kSlotId = 11,
  // 12 to 21: the rows of kInverterValues and the serial number
  kSlotText = 22,
  kSlotLocationOut = 23,
};

// Each value's pin is where its row says, and every text pin between "$Id"
// and "$Txt" is fed by a row or the serial number.
static_assert([] {
  std::size_t fed = 0;
  for (const InverterValue& v : kInverterValues) {
    if (v.slot <= kSlotId || v.slot >= kSlotText || kOutputPins[v.slot] != v.pin) return false;
    ++fed;
  }
  return kOutputPins[kSerialSlot] == kSerialPin && fed + 1 == kSlotText - kSlotId - 1;
}());

/// Status messages shown on "$Txt".
inline constexpr std::string_view kMsgNoDatabase = "*** No SQL dataBase Online ***";
inline constexpr std::string_view kMsgNoSetup = "*** No SetupData in Config ***";
inline constexpr std::string_view kMsgNoAddress = "*** IP and/or Port not defined ***";
inline constexpr std::string_view kMsgTimeout = "*** Connection Timeout ***";
inline constexpr std::string_view kMsgFailed = "*** Connection Failed ***";

}  // namespace tamrix::inverter
