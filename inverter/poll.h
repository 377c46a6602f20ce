// One exchange with the inverter's logger: settings in, result out. It
// touches no pin; the block step decides what the result shows.
#pragma once

#include <cstdint>

#include "core/block/text.h"
#include "inverter/link.h"

namespace tamrix::inverter {

/// How an exchange ended.
enum class PollOutcome {
  kDone,       ///< an intact data frame came back and was decoded
  kNoAddress,  ///< the address's first number or the port is "0": nothing tried
  kTimeout,    ///< the reply wait ended before a byte came, or it is below the idle time-out
  kFailed,     ///< no connection, anti-freeze taken, or no intact data frame
};

struct PollSettings {
  block::FixedText host;  ///< four numbers joined by "." as the user elements give them
  block::FixedText port;  ///< as the user element gives it
  std::int32_t connect_timeout_ms = 0;
  std::int32_t reply_timeout_ms = 0;  ///< also bounds the send
  RequestFrame request{};
  char separator = '.';  ///< of the decoded number texts
};

struct PollResult {
  PollOutcome outcome = PollOutcome::kFailed;
  InverterReading reading;   ///< kDone only
  block::FixedText serial;   ///< kDone only: the serial-number text of the reply
  block::FixedText failure;  ///< otherwise: why, for the diagnostics channel
};

/// Connects, sends the request, takes the first frame of the reply and
/// decodes it. Every socket and the anti-freeze are released before it returns.
PollResult PollInverter(const PollSettings& settings) noexcept;

}  // namespace tamrix::inverter
