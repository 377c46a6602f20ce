// The eight functions the host binds by name.
#include <cstdint>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "core/platform/local_time.h"
#include "core/ui/dialog.h"
#include "meter/block.h"
#include "meter/form.h"

namespace tamrix::meter::exported {

using meter::CalculateEx;
using meter::kInputPins;
using meter::kOutputPins;
using meter::SimStart;

/// The setup dialog.
inline void Configure(block::ValueArray user) {
  ui::RunSetup(Form(), user, platform::RegionalDecimalSeparator());
}

}  // namespace tamrix::meter::exported

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::meter::exported)
