// The inverter block: pins, user elements, module state and the step.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/block/text.h"
#include "core/block/values.h"
#include "core/log/log.h"
#include "inverter/link.h"

namespace tamrix::inverter {

inline constexpr std::array<std::string_view, 11> kInputPins = {
    "Clk", "Time", "$GID", "$Tbl", "$Serv", "$Port", "$Ip", "$Pwd", "$Usr", "$Int", "$Loc"};
inline constexpr std::array<std::string_view, 24> kOutputPins = {
    "nc",   "nc",   "nc",   "nc",   "nc",    "nc",    "nc",   "nc",
    "nc",   "Err",  "Com",  "$Id",  "$Tmp",  "$Etdy", "$PAC", "$VAC",
    "$IAC", "$VPV", "$IPV", "$S/N", "$Etot", "$UpT",  "$Txt", "$Loc"};

/// Input pins and text slots.
enum Pin : std::size_t {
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
  kOutErr = 9,
  kOutCom = 10,
  kSlotId = 11,
  kSlotTmp = 12,
  kSlotEtdy = 13,
  kSlotPAC = 14,
  kSlotVAC = 15,
  kSlotIAC = 16,
  kSlotVPV = 17,
  kSlotIPV = 18,
  kSlotSerial = 19,
  kSlotEtot = 20,
  kSlotUpT = 21,
  kSlotText = 22,
  kSlotLocationOut = 23,
};

/// UserValues elements of the block.
enum Element : std::size_t {
  kElemIp1 = 28,
  kElemPort = 32,
  kElemInverter = 34,
  kElemFrameFirst = 35,
  kElemFrameLast = 50,
  kElemLastClock = 51,
  kElemLogSwitch = 53,
  kElemConnectTimeout = 54,
  kElemFreezeTimeout = 55,
  kElemPollStatus = 56,
  kElemSettingsPhase = 57,
};

/// Status messages shown on "$Txt".
inline constexpr std::string_view kMsgNoDatabase = "*** No SQL dataBase Online ***";
inline constexpr std::string_view kMsgNoSetup = "*** No SetupData in Config ***";
inline constexpr std::string_view kMsgNoAddress = "*** IP and/or Port not defined ***";
inline constexpr std::string_view kMsgTimeout = "*** Connection Timeout ***";
inline constexpr std::string_view kMsgFailed = "*** Connection Failed ***";

/// What one loaded plug-in keeps, shared by all of its blocks.
struct InverterModule {
  RequestFrame request_frame{};
  ReplyBuffer reply_buffer{};
  InverterReading reading;
  std::int32_t ConnectTimeoutMs = 0;
  std::int32_t FreezeTimeoutMs = 0;
  std::int32_t PollStatus = 0;     // used where the build keeps it in the module
  std::int32_t SettingsPhase = 0;  // likewise
  log::LogSettings settings;
  // The "$Id" text of the last inverter number seen, so an idle step need not format it again.
  block::ExtendedBytes id_raw{};
  block::FixedText id_text;
  bool id_valid = false;
  // The raw elements 35 to 50 that gave `request_frame`; unchanged bytes need no new rounding.
  std::array<std::uint8_t, 16 * block::kExtendedSize> frame_raw{};
  bool frame_valid = false;
};

InverterModule& Module() noexcept;

/// The poll status of the calling block: element 56 or the module integer.
int GetPollStatus(const block::ValueArray& user) noexcept;
void SetPollStatus(block::ValueArray& user, int status) noexcept;

/// The setup dialog; until it exists the settings stay as they are.
void Configure(block::ValueArray user) noexcept;
void SimStart(block::ValueArray outputs, block::ValueArray user) noexcept;
void CalculateEx(block::ValueArray inputs, block::ValueArray outputs, block::ValueArray user,
                 block::TextSlots slots);
/// One exchange with the inverter; sets PollStatus, writes slots 12 to 21 on success.
void InverterPoll(block::ValueArray user, block::ValueArray outputs, block::TextSlots slots);

/// The decimal separator of every number text this plug-in writes.
char RegionalSeparator() noexcept;

}  // namespace tamrix::inverter
