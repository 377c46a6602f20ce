// The eight functions the host binds by name.
#include <cstdint>

#include "frame/block/export.h"
#include "frame/block/pins.h"
#include "meter/block.h"

namespace meter = tamrix::meter;
using tamrix::block::Guarded;
using tamrix::block::GuardedResult;
using tamrix::block::TextSlots;
using tamrix::block::ValueArray;

TAMRIX_EXPORT std::uint8_t NumInputs() {
  return GuardedResult<std::uint8_t>(0, [] { return std::uint8_t{meter::kInputPins.size()}; });
}

TAMRIX_EXPORT std::uint8_t NumOutputs() {
  return GuardedResult<std::uint8_t>(0, [] { return std::uint8_t{meter::kOutputPins.size()}; });
}

TAMRIX_EXPORT void InputName(std::uint32_t channel, std::uint8_t* name) {
  Guarded([&] { tamrix::block::WritePinName(meter::kInputPins, channel, name); });
}

TAMRIX_EXPORT void OutputName(std::uint32_t channel, std::uint8_t* name) {
  Guarded([&] { tamrix::block::WritePinName(meter::kOutputPins, channel, name); });
}

TAMRIX_EXPORT void Configure(std::uint8_t* user_values) {
  Guarded([&] { (void)user_values; });
}

TAMRIX_EXPORT void SimStart(std::uint8_t* inputs, std::uint8_t* outputs,
                            std::uint8_t* user_values) {
  Guarded([&] {
    (void)inputs;
    meter::SimStart(ValueArray(outputs), ValueArray(user_values));
  });
}

TAMRIX_EXPORT void CalculateEx(std::uint8_t* inputs, std::uint8_t* outputs,
                               std::uint8_t* user_values, char** text_slots) {
  Guarded([&] {
    meter::CalculateEx(ValueArray(inputs), ValueArray(outputs), ValueArray(user_values),
                       TextSlots(text_slots));
  });
}

TAMRIX_EXPORT void SimStop() {
  Guarded([] {});
}
