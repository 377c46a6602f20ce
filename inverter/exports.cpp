// The eight functions the host binds by name.
#include <cstdint>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "inverter/block.h"

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::inverter)
