/*
 * Runs one poll of the logger with the block's own settings and turns its outcome into findings
 * the user can act on. ProbeLogger builds PollSettings from the user elements (address, both
 * time-outs, the request frame bytes), calls PollInverter once, and reports failures that stop
 * before a connection first. Only once the device has answered does it add an Ok, then judge the
 * idle time-out, the send, or the reply through TellReply. LongestPollMs bounds that poll's wait
 * from the same two time-out elements.
 */
#include "inverter/probe.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "core/block/number_text.h"
#include "core/platform/message_pump.h"
#include "inverter/block.h"
#include "inverter/poll.h"
#include "inverter/reply_kind.h"

namespace tamrix::inverter {

namespace {

using block::Fix;
using block::Ok;

// When RoundedInRange yields no value for the element, the time-out becomes 0 ms.
std::int32_t Milliseconds(block::Wide element) noexcept {
  const auto ms = block::RoundedInRange(element, INT32_MIN, INT32_MAX);
  return ms ? static_cast<std::int32_t>(*ms) : 0;
}

// What the reply that came back is, in the user's words.
void TellReply(const PollResult& r, const PollSettings& s, const std::string& check_serial,
               block::ProbeFindings& out) {
  // Only the first reply_bytes of the buffer are judged, so stale bytes past the reply never
  // count.
  const ReplyLook look = LookAtReply(std::span(r.reply.data(), r.reply_bytes));
  switch (look.kind) {
    case ReplyKind::kDataFrame:
      Ok(out, "the logger answers with a data frame");
      return;
    case ReplyKind::kTextFrame:
      Fix(out, "the logger answers with a text frame (\"" + std::string(look.text) +
                   "\"), not with readings: the inverter sleeps (no sun) or does not reach the "
                   "logger");
      return;
    case ReplyKind::kNothing:
      // Time-out and closed connection get different wording, and both end with the serial-number
      // check built in ProbeLogger.
      Fix(out, std::string(r.timed_out ? "no reply from the logger within " +
                                             std::to_string(s.reply_timeout_ms) + " ms"
                                       : "the logger closed the connection without a reply") +
                   ": " + check_serial);
      return;
    case ReplyKind::kIncomplete:
      Fix(out, "the logger's reply ended after " + std::to_string(r.reply_bytes) +
                   " bytes, before its frame did");
      return;
    case ReplyKind::kOther:
      break;
  }
  // Reached only from kOther, which breaks out of the switch.
  Fix(out, "the logger's reply (" + std::to_string(r.reply_bytes) +
               " bytes) is no frame the block can read");
}

}  // namespace

long long LongestPollMs(const block::ValueArray& user) noexcept {
  // Negative time-outs count as 0, and long long holds three INT32_MAX values without overflow.
  // For example, connect 3000 and freeze 5000 give 3000 + 2 * 5000 = 13000 ms.
  const long long connect = std::max<std::int32_t>(0, Milliseconds(user.Get(kElemConnectTimeout)));
  const long long reply = std::max<std::int32_t>(0, Milliseconds(user.Get(kElemFreezeTimeout)));
  return connect + 2 * reply;
}

block::ProbeFindings ProbeLogger(const block::ValueArray& user) {
  block::ProbeFindings out;
  PollSettings s;
  SetPollAddress(user, '.', s);
  s.connect_timeout_ms = Milliseconds(user.Get(kElemConnectTimeout));
  s.reply_timeout_ms = Milliseconds(user.Get(kElemFreezeTimeout));
  // Element kElemFrameFirst becomes request byte 0. The first element that does not round into
  // 0..255 ends the probe before any connection is tried.
  for (std::size_t e = kElemFrameFirst; e <= kElemFrameLast; ++e) {
    const auto byte = block::RoundedInRange(user.Get(e), 0, 255);
    if (!byte) {
      Fix(out, "no request frame in elements 35 to 50: set Inverter, the logger's serial number");
      return out;
    }
    s.request[e - kElemFrameFirst] = static_cast<std::uint8_t>(*byte);
  }
  const std::string device =
      "device " + std::string(s.host.view()) + ":" + std::string(s.port.view());
  const std::string check_serial =
      "check the logger's serial number (setting Inverter = " +
      std::string(block::NumberText(user.Get(kElemInverter), '.').view()) +
      ": the Wi-Fi kit's, 602..., not the inverter's)";

  // Exactly one exchange; its stop reason decides which findings follow.
  const PollResult r = PollInverter(s);
  switch (r.stop) {
    case PollStop::kAddress:
      Fix(out, "no device address or port: set them (settings address, Port)");
      return out;
    case PollStop::kBusy:
      Fix(out, std::string(r.failure.view()));
      return out;
    case PollStop::kConnect:
      if (r.timed_out) {
        Fix(out, device + " does not answer within " + std::to_string(s.connect_timeout_ms) +
                     " ms: is it on, and is this its address (settings address, Port)?");
      } else {
        Fix(out, device + " refuses the connection (" + std::string(r.cause.view()) +
                     "): check its address and port (settings address, Port)");
      }
      return out;
    case PollStop::kIdleTimeout:
    case PollStop::kSend:
    case PollStop::kReply:
    case PollStop::kNone:
      break;
  }
  // Only stops after a successful connect get here, so the device did answer.
  Ok(out, device + " answers");
  if (r.stop == PollStop::kIdleTimeout) {
    Fix(out, "FreezeTimeOut is " + std::to_string(s.reply_timeout_ms) + " ms: below " +
                 std::to_string(platform::AntiFreeze::kIdleTimeoutMs) +
                 " ms every poll ends in a time-out");
  } else if (r.stop == PollStop::kSend) {
    Fix(out, "the logger took no request: " + std::string(r.cause.view()));
  } else {
    TellReply(r, s, check_serial, out);
  }
  return out;
}

}  // namespace tamrix::inverter
