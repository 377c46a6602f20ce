// A plug-in for the diagnostics test: it writes one line through the
// diagnostics channel on every falling clock edge, as a block's failure path
// would, and shows the count on its text output.
#include <array>
#include <cstdio>
#include <string_view>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "core/block/text.h"
#include "core/block/values.h"
#include "core/platform/diagnostics.h"

namespace trace_probe {

using tamrix::block::TextSlots;
using tamrix::block::ValueArray;

inline constexpr std::array<std::string_view, 1> kInputPins = {"Clk"};
inline constexpr std::array<std::string_view, 2> kOutputPins = {"nc", "$Txt"};
inline constexpr std::size_t kLastClock = 97, kEdges = 98;

inline void Configure(ValueArray) {}
inline void SimStart(ValueArray, ValueArray user) {
  user.Set(kEdges, 0);
}
inline void CalculateEx(ValueArray inputs, ValueArray, ValueArray user, TextSlots slots) {
  const bool high = inputs.IsHigh(0);
  if (!high && user.IsHigh(kLastClock)) {
    const int edges = static_cast<int>(user.Get(kEdges)) + 1;
    user.Set(kEdges, edges);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "trace probe: falling edge %d", edges);
    tamrix::platform::Diagnose(std::string_view(line, static_cast<std::size_t>(n)));
    slots.Write(1, std::string_view(line, static_cast<std::size_t>(n)));
  }
  user.Set(kLastClock, inputs.Get(0));
}

}  // namespace trace_probe

TAMRIX_DEFINE_BLOCK_EXPORTS(trace_probe)
