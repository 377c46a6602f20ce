// The inverter block's probe: one exchange with the logger, made as the block
// makes it, told as what the logger says and what the user should fix.
#pragma once

#include "core/block/probe.h"
#include "core/block/values.h"

namespace tamrix::inverter {

/// Polls the logger in the user elements once, with the block's request frame
/// (elements 35 to 50) and time-outs.
block::ProbeFindings ProbeLogger(const block::ValueArray& user);

/// The longest a poll with these user elements may wait on the logger: the
/// connect time-out, then the reply time-out for the request and again for
/// the reply, in milliseconds.
long long LongestPollMs(const block::ValueArray& user) noexcept;

}  // namespace tamrix::inverter
