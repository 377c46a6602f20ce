// The eight functions the host binds by name.
#include <cstdint>

#include "frame/block/export.h"
#include "frame/block/pins.h"
#include "meter/block.h"

TAMRIX_DEFINE_BLOCK_EXPORTS(tamrix::meter)
