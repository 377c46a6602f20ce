// Internal to the platform layer: the platform half of the file operations.
#pragma once

#include <cstdio>

namespace tamrix::platform::detail {

/// Waits until what was written to `f` (already flushed) is on the disk.
bool SyncToDisk(std::FILE* f) noexcept;

}  // namespace tamrix::platform::detail
