// The meter block's probe: one reading of the bridge, made as the block makes
// it, told as what the bridge and the meter say and what the user should fix.
#pragma once

#include <string_view>

#include "core/block/probe.h"
#include "core/block/values.h"

namespace tamrix::meter {

/// Connects to the bridge in the user elements and reads a telegram (a second
/// one when the first read began inside a telegram); says which DSMR
/// generation the meter sends and whether the DSMR 4/5 box fits it.
block::ProbeFindings ProbeBridge(const block::ValueArray& user);

/// Whether the DSMR 4/5 box (`ticked`) fits a meter that sends `telegram`:
/// which generation it is, and ok or what to fix. For this probe and for
/// tamrix-host's own probe of a serial cable.
void JudgeDsmr45Box(std::string_view telegram, bool ticked, block::ProbeFindings& out);

/// The longest a reading with these user elements may wait on the bridge:
/// the connect time-out and the receive stage, in milliseconds.
long long LongestReadingMs(const block::ValueArray& user) noexcept;

}  // namespace tamrix::meter
