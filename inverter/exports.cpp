// The eight functions the host binds by name.
#include <cstdint>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"
#include "core/ui/dialog.h"
#include "inverter/block.h"
#include "inverter/form.h"

namespace tamrix::inverter::exported {

using inverter::CalculateEx;
using inverter::kInputPins;
using inverter::kOutputPins;
using inverter::SimStart;

/// The setup dialog. While its form exists it holds the plug-in's anti-freeze,
/// so a poll started in that time cannot take one.
inline void Configure(block::ValueArray user) {
  const platform::AntiFreeze anti_freeze;
  if (!anti_freeze.held()) return;
  ui::RunSetup(Form(), user, platform::RegionalDecimalSeparator());
}

}  // namespace tamrix::inverter::exported

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::inverter::exported)
