// The simulator program's console, one implementation file per platform.
#pragma once

namespace tamrix::sim {

/// Writes "\n" as it is, so that scripts read the same ready line on every platform.
void StdoutWithoutCarriageReturns() noexcept;

}  // namespace tamrix::sim
