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

/// Where an exchange stopped, for a caller that explains it (the probe).
enum class PollStop {
  kNone,         ///< it went to the end: see the reply
  kAddress,      ///< no address
  kBusy,         ///< the anti-freeze was taken
  kConnect,      ///< no connection (`timed_out` tells a time-out)
  kIdleTimeout,  ///< the reply time-out is below AntiFreeze::kIdleTimeoutMs: nothing sent
  kSend,         ///< the request could not be sent
  kReply,        ///< the reply is no intact data frame (`timed_out`: nothing came in time)
};

struct PollResult {
  PollOutcome outcome = PollOutcome::kFailed;
  PollStop stop = PollStop::kNone;
  bool timed_out = false;
  InverterReading reading;   ///< kDone only
  block::FixedText serial;   ///< kDone only: the serial-number text of the reply
  block::FixedText failure;  ///< otherwise: why, for the diagnostics channel
  block::FixedText cause;    ///< `failure` without the address in front
  /// What came back (kReply and kNone): the block reads it, the probe tells what it is.
  ReplyBuffer reply{};
  std::size_t reply_bytes = 0;
};

/// Connects, sends the request, takes the first frame of the reply and
/// decodes it. Every socket and the anti-freeze are released before it returns.
PollResult PollInverter(const PollSettings& settings) noexcept;

}  // namespace tamrix::inverter
