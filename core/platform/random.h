// Random bytes from the operating system (getrandom on Linux, RtlGenRandom on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrix::platform {

/// Fills `out` with `size` random bytes; false when the system could not.
bool OsRandom(std::uint8_t* out, std::size_t size) noexcept;

}  // namespace tamrix::platform
