// tamrix-host check --probe: each block's device and database contacted once,
// with the block's own time-outs, and what was found said in one line each,
// naming what to fix. Each block probes its own device (its description's
// `probe`, with the block's exchange and constants); the host only probes the
// database and prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/run/runner.h"

namespace tamrix::host {

struct ProbeFinding {
  std::string block;
  bool ok = true;    ///< false: something to fix
  std::string text;  ///< what was found, and for a fault what to do
};

/// Contacts the device (when the block has one the host knows) and, with
/// "SQL" ticked, the database of each block, once each; then the broker when
/// `mqtt` is given.
std::vector<ProbeFinding> ProbeBlocks(const std::vector<BlockSetup>& blocks,
                                      const MqttSpec* mqtt = nullptr);

/// One line per finding: "ok   BLOCK: TEXT" or "fix  BLOCK: TEXT". True when
/// every finding is ok.
bool PrintFindings(const std::vector<ProbeFinding>& findings, std::FILE* out);

}  // namespace tamrix::host
