// check --probe for a meter block that reads a serial device: one telegram
// read from the device itself, and which DSMR version came in which mode.
#pragma once

#include <vector>

#include "host/probe/probe.h"
#include "host/run/runner.h"

namespace tamrix::host {

/// Opens the block's serial device, reads up to one whole telegram (in each
/// P1 mode in turn for "auto") and adds what it found to `out`.
void ProbeSerial(const BlockSetup& block, std::vector<ProbeFinding>& out);

}  // namespace tamrix::host
