// Internal to the platform layer: the platform half of the file operations.
#pragma once

#include <cstdio>
#include <string>

namespace tamrix::platform::detail {

/// The platform's folder for an application's state ("" when none).
std::string DefaultStateDirectory();

/// Waits until what was written to `f` (already flushed) is on the disk.
bool SyncToDisk(std::FILE* f) noexcept;

}  // namespace tamrix::platform::detail
