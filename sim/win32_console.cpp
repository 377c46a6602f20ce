/*
 * Puts stdout into binary mode, so "\n" is written without an added CR.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "sim/console.h"

namespace tamrix::sim {

void StdoutWithoutCarriageReturns() noexcept {
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace tamrix::sim
