// The eight functions the host binds by name.
#include <cstdint>

#include "core/block/export.h"
#include "core/block/pins.h"
#include "meter/block.h"

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::meter)
