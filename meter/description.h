// What the meter's values are, for readers outside the block: each row of
// kMeterValues with the unit its pin shows and what it measures.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/block/quantity.h"
#include "meter/telegram.h"

namespace tamrix::meter {

/// Time-outs below this many milliseconds are raised to it.
inline constexpr int kMinTimeoutMs = 1000;
/// Most bytes a reading takes before its "!"; a telegram is a few kB.
inline constexpr std::size_t kMaxTelegramBytes = 16384;

/// A reading waits for its telegram at most this many read time-outs (ReadTimeOut).
inline constexpr int kReceiveStageReadTimeouts = 3;

/// Connect time-out of the measurement log in milliseconds.
inline constexpr int kLogConnectTimeoutMs = 15000;

/// The unit of the row's pin text: the × 1000 rows show W, gas shows m3.
constexpr std::string_view ShownUnit(const MeterValue& v) noexcept {
  switch (v.scaling) {
    case Scaling::kThousandfold:
      return v.milli_unit;
    case Scaling::kGasLine:
      return "m3";
    case Scaling::kAsSent:
      return v.unit;
    case Scaling::kBracket:
    case Scaling::kTimeStamp:
      break;
  }
  return {};
}

constexpr block::Quantity QuantityOf(const MeterValue& v) noexcept {
  using block::Quantity;
  switch (v.scaling) {
    case Scaling::kGasLine:
      return Quantity::kGas;
    case Scaling::kBracket:
    case Scaling::kTimeStamp:
      return Quantity::kText;
    case Scaling::kAsSent:
    case Scaling::kThousandfold:
      break;
  }
  if (v.unit == "kWh") return Quantity::kEnergy;
  if (v.unit == "kW") return Quantity::kPower;
  if (v.unit == "V") return Quantity::kVoltage;
  if (v.unit == "A") return Quantity::kCurrent;
  return Quantity::kText;
}

// Every number the meter shows has a unit and a quantity.
static_assert([] {
  for (const MeterValue& v : kMeterValues) {
    if ((QuantityOf(v) == block::Quantity::kText) != ShownUnit(v).empty()) return false;
  }
  return true;
}());
// Every number has the range it can take; a text has none.
static_assert([] {
  for (const MeterValue& v : kMeterValues) {
    if ((QuantityOf(v) == block::Quantity::kText) == v.plausible.Bounded()) return false;
  }
  return true;
}());

}  // namespace tamrix::meter
