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
#include "meter/pins.h"
#include "meter/reader.h"
#include "meter/telegram.h"

namespace tamrix::meter {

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
