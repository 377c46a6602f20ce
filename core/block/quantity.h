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

/// The range a value can take at all, in the unit its pin shows: a reading
/// outside it is a fault of the device (a sleeping inverter's 0xFFxx word),
/// not a measurement. Texts have none.
struct Plausible {
  double lowest = 0;
  double highest = 0;

  constexpr bool Bounded() const noexcept { return lowest < highest; }
  constexpr bool Contains(double v) const noexcept { return v >= lowest && v <= highest; }
};

}  // namespace tamrix::block
