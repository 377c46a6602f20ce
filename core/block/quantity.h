// What a block's value measures, so that a reader of the values (a view, a
// chart, a publisher) can treat it without knowing the block.
#pragma once

namespace tamrix::block {

enum class Quantity {
  kEnergy,       ///< a counter that only grows (kWh)
  kPower,        ///< W
  kVoltage,      ///< V
  kCurrent,      ///< A
  kTemperature,  ///< °C
  kGas,          ///< m3, a counter
  kDuration,     ///< h
  kText,         ///< not a number: shown as sent
};

}  // namespace tamrix::block
