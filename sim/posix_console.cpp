#include "sim/console.h"

namespace tamrix::sim {

// POSIX streams never add a CR.
void StdoutWithoutCarriageReturns() noexcept {}

}  // namespace tamrix::sim
