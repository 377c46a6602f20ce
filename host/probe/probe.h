// tamrix-host check --probe: each block's device and database contacted once,
// with the block's own time-outs, and what was found said in one line each,
// naming what to fix. The devices are asked as the blocks ask them (the
// logger's request frame from the user values, a P1 telegram read up to its
// CRC); what came back is judged by the narrow functions the block folders
// export for it (inverter/reply_kind.h, meter/generation.h), never by the
// blocks' own poll, reader or decoder.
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
