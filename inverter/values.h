// The inverter's values: one row each, read by the reply decode, the output
// pins, the log and the host. Pure description: no I/O.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/block/quantity.h"
#include "core/block/text.h"

namespace tamrix::inverter {

/// The nine measurement texts as one successful poll left them.
struct InverterReading {
  block::FixedText Tmp, Etdy, PAC, VAC, IAC, VPV, IPV, Etot, UpT;
};

/// One measurement: a big-endian unsigned field of the reply divided by
/// `divisor`, shown on output slot `slot` in `unit`.
struct InverterValue {
  std::string_view pin;   ///< the output pin's name
  std::string_view name;  ///< the value's key; the log's column where it is logged
  /// Where it is published, under the names Home Assistant's energy tools know.
  std::string_view topic;
  std::size_t slot;    ///< the output slot
  int log_column;      ///< position among the logged values; -1 when shown but not logged
  std::size_t offset;  ///< of the field in the reply frame
  std::size_t width;   ///< bytes: 2 or 4
  int divisor;
  std::string_view unit;
  block::Quantity quantity;
  block::Plausible plausible;               ///< in `unit`; no 0xFFxx word falls inside it
  block::FixedText InverterReading::*text;  ///< where the reading keeps its text
  /// A counter that starts again each day (the inverter's own midnight).
  bool restarts_daily = false;
};

using block::Quantity;

// What an inverter's values can be: beyond any inverter these loggers serve,
// and below every 0xFFxx word.
inline constexpr block::Plausible kTemperatureRange{-40, 150};  // °C
inline constexpr block::Plausible kDayEnergyRange{0, 400};      // kWh
inline constexpr block::Plausible kPowerRange{0, 30000};        // W
inline constexpr block::Plausible kGridVoltageRange{0, 500};    // V
inline constexpr block::Plausible kPanelVoltageRange{0, 1500};  // V
inline constexpr block::Plausible kCurrentRange{0, 100};        // A
inline constexpr block::Plausible kTotalEnergyRange{0, 1e7};    // kWh
inline constexpr block::Plausible kHoursRange{0, 1e6};          // h

/// Every measurement, in output order.
inline constexpr InverterValue kInverterValues[] = {
    {"$Tmp", "Tmp", "temperature", 12, 0, 31, 2, 10, "°C", Quantity::kTemperature,
     kTemperatureRange, &InverterReading::Tmp},
    {"$Etdy", "EToday", "energy_today", 13, 1, 69, 2, 100, "kWh", Quantity::kEnergy,
     kDayEnergyRange, &InverterReading::Etdy, true},
    {"$PAC", "PAC", "power_ac", 14, 4, 59, 2, 1, "W", Quantity::kPower, kPowerRange,
     &InverterReading::PAC},
    {"$VAC", "VAC", "voltage_ac", 15, 5, 51, 2, 10, "V", Quantity::kVoltage, kGridVoltageRange,
     &InverterReading::VAC},
    {"$IAC", "IAC", "current_ac", 16, -1, 45, 2, 10, "A", Quantity::kCurrent, kCurrentRange,
     &InverterReading::IAC},
    {"$VPV", "VPV", "voltage_pv", 17, 2, 33, 2, 10, "V", Quantity::kVoltage, kPanelVoltageRange,
     &InverterReading::VPV},
    {"$IPV", "IPV", "current_pv", 18, 3, 39, 2, 10, "A", Quantity::kCurrent, kCurrentRange,
     &InverterReading::IPV},
    {"$Etot", "ETOT", "energy_total", 20, 6, 71, 4, 10, "kWh", Quantity::kEnergy, kTotalEnergyRange,
     &InverterReading::Etot},
    {"$UpT", "ETIM", "hours_total", 21, 7, 75, 4, 10, "h", Quantity::kDuration, kHoursRange,
     &InverterReading::UpT},
};
inline constexpr std::size_t kInverterValueCount = std::size(kInverterValues);

/// The serial number: a text of the reply, bytes 15 to 30.
inline constexpr std::string_view kSerialPin = "$S/N";
inline constexpr std::string_view kSerialName = "Serial";
inline constexpr std::string_view kSerialTopic = "serial_number";
inline constexpr std::size_t kSerialSlot = 19;
inline constexpr std::size_t kSerialFirst = 15;
inline constexpr std::size_t kSerialLast = 30;

/// Bytes a data frame must hold for every value to be decoded.
inline constexpr std::size_t kDecodedBytes = [] {
  std::size_t end = kSerialLast + 1;
  for (const InverterValue& v : kInverterValues) end = std::max(end, v.offset + v.width);
  return end;
}();

/// Number of values a reading stores in the measurement log.
inline constexpr std::size_t kLoggedValueCount = [] {
  std::size_t n = 0;
  for (const InverterValue& v : kInverterValues) n += v.log_column >= 0 ? 1 : 0;
  return n;
}();

// The logged values take the positions 0 to kLoggedValueCount - 1, each once.
static_assert([] {
  std::array<int, kLoggedValueCount> seen{};
  for (const InverterValue& v : kInverterValues) {
    if (v.log_column < 0) continue;
    if (static_cast<std::size_t>(v.log_column) >= kLoggedValueCount) return false;
    if (seen[static_cast<std::size_t>(v.log_column)]++ != 0) return false;
  }
  return true;
}());
// Each row has its own pin, slot and text in the reading.
static_assert([] {
  for (const InverterValue& a : kInverterValues) {
    for (const InverterValue& b : kInverterValues) {
      if (&a != &b && (a.pin == b.pin || a.slot == b.slot || a.text == b.text)) return false;
    }
  }
  return true;
}());
static_assert(std::all_of(std::begin(kInverterValues), std::end(kInverterValues),
                          [](const InverterValue& v) {
                            return (v.width == 2 || v.width == 4) && v.divisor > 0;
                          }));
// A field whose top byte is 0xFF (a sleeping inverter's 0xFFxx word) is never
// a plausible reading of any row.
static_assert(std::all_of(std::begin(kInverterValues), std::end(kInverterValues),
                          [](const InverterValue& v) {
                            const double top = static_cast<double>(0xFFull << (8 * (v.width - 1)));
                            return v.plausible.Bounded() && top / v.divisor > v.plausible.highest;
                          }));

/// The texts of a reading in the order the log stores them.
inline std::array<std::string_view, kLoggedValueCount> LoggedValues(const InverterReading& r) {
  std::array<std::string_view, kLoggedValueCount> values{};
  for (const InverterValue& v : kInverterValues) {
    if (v.log_column >= 0) values[static_cast<std::size_t>(v.log_column)] = (r.*v.text).view();
  }
  return values;
}

}  // namespace tamrix::inverter
