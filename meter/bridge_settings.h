// Where and how a reading of the bridge goes, from the block's user elements:
// for the block's step and for its probe alike.
#pragma once

#include <span>

#include "core/block/values.h"
#include "meter/reader.h"

namespace tamrix::meter {

/// A time-out element in whole milliseconds, at least kMinTimeoutMs; NaN counts as too small.
int TimeoutFrom(block::Wide element) noexcept;

/// The bridge's address (elements 42 to 50), the given time-outs (already
/// raised to kMinTimeoutMs), the buffer, and the CRC when element 52 is 1.0.
ReaderSettings ReaderSettingsFrom(const block::ValueArray& user, int connect_timeout_ms,
                                  int read_timeout_ms, std::span<char> buffer) noexcept;

}  // namespace tamrix::meter
