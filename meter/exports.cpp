// The eight functions the host binds by name.
#include <cstdint>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "core/platform/local_time.h"
#include "core/ui/dialog.h"
#include "meter/block.h"

namespace tamrix::meter::exported {

using meter::CalculateEx;
using meter::kInputPins;
using meter::kOutputPins;
using meter::SimStart;

/// The setup dialog; the meter has no request frame to compose.
inline void Configure(block::ValueArray user) {
  ui::RunSetup(ui::MeterForm(), user, platform::RegionalDecimalSeparator(), nullptr);
}

}  // namespace tamrix::meter::exported

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::meter::exported)
