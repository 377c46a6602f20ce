#include "inverter/poll.h"

#include <algorithm>
#include <cstdio>

#include "core/platform/deadline.h"
#include "core/platform/message_pump.h"
#include "core/platform/tcp_client.h"

namespace tamrix::inverter {
namespace {

// Gathers the reply until the first frame is complete, the logger closes or
// the reply wait ends. Returns the byte count; `timed_out` tells a wait that
// ended before anything arrived.
std::size_t ReceiveFirstFrame(platform::TcpClient& client, ReplyBuffer& reply,
                              platform::Deadline deadline, bool& timed_out) noexcept {
  std::size_t received = 0;
  timed_out = false;
  for (;;) {
    const auto r = client.Receive(reply.data() + received, reply.size() - received, deadline);
    if (r.status == platform::RecvStatus::kTimeout) {
      timed_out = received == 0;
      return received;
    }
    if (r.status != platform::RecvStatus::kData) return received;
    received += r.bytes;
    if (reply[0] != 0x68) return received;  // not a frame; no use waiting for more
    const std::size_t expected = ExpectedFrameSize({reply.data(), received});
    if ((expected != 0 && received >= expected) || received == reply.size()) return received;
  }
}

std::string_view FirstNumber(std::string_view host) noexcept {
  return host.substr(0, host.find('.'));
}

// Why a reply is no usable data frame, in words.
std::string_view FrameFault(FrameCheck check) noexcept {
  switch (check) {
    case FrameCheck::kEmpty:
      return "the logger closed without a reply";
    case FrameCheck::kNoStartByte:
      return "the reply does not start with 68";
    case FrameCheck::kIncomplete:
      return "the reply frame ended early";
    case FrameCheck::kNotDataFrame:
      return "the reply is a text frame, not a data frame";
    case FrameCheck::kBadCheckByte:
      return "the reply frame's check byte is wrong";
    case FrameCheck::kBadEndByte:
      return "the reply frame's end byte is wrong";
    case FrameCheck::kTooShort:
      return "the reply frame is too short for the readings";
    case FrameCheck::kOk:
      break;
  }
  return "";
}

// "HOST:PORT: why".
void SetFailure(PollResult& r, const PollSettings& s, std::string_view why) noexcept {
  r.cause.Assign(why);
  r.failure.Assign(s.host.view());
  r.failure.Append(":");
  r.failure.Append(s.port.view());
  r.failure.Append(": ");
  r.failure.Append(why);
}

}  // namespace

PollResult PollInverter(const PollSettings& s) noexcept {
  PollResult result;
  if (FirstNumber(s.host.view()) == "0" || s.port == "0") {
    result.outcome = PollOutcome::kNoAddress;
    result.stop = PollStop::kAddress;
    SetFailure(result, s, "the first number or the port is 0, nothing tried");
    return result;
  }
  ReplyBuffer& reply = result.reply;
  std::size_t& received = result.reply_bytes;
  {
    // The poll lets window messages through once, between request and reply,
    // not during its waits: a host that steps from a timer would otherwise be
    // re-entered many times while one logger answers.
    platform::TcpClient client(platform::Pumping::kNever);
    platform::AntiFreeze anti_freeze;
    if (!anti_freeze.held()) {
      result.stop = PollStop::kBusy;
      result.failure.Assign(platform::AntiFreeze::kOnlyOneMessage);
      return result;
    }
    // An address that does not parse fails here with its own cause; waiting
    // on a client without a socket would only say "Not connected".
    result.stop = PollStop::kConnect;
    if (!client.StartConnect(s.host.view(), s.port.view())) {
      result.timed_out = client.timed_out();
      SetFailure(result, s, client.last_error());
      return result;
    }
    // A negative setting would mean "no limit", and an address that swallows
    // connection attempts would hold the host's step until the system gives
    // up: it is bounded like 0, a single check.
    if (!client.WaitWritable(std::max(0, s.connect_timeout_ms))) {
      result.timed_out = client.timed_out();
      SetFailure(result, s, client.last_error());
      return result;
    }
    if (anti_freeze.idle_timeout_ms() > s.reply_timeout_ms) {
      result.outcome = PollOutcome::kTimeout;
      result.stop = PollStop::kIdleTimeout;
      SetFailure(result, s, "the reply time-out is below the idle time-out, nothing sent");
      return result;
    }
    result.stop = PollStop::kSend;
    if (!client.SendAll(s.request.data(), s.request.size(), s.reply_timeout_ms)) {
      SetFailure(result, s, client.last_error());
      return result;
    }
    platform::ProcessMessages();
    result.stop = PollStop::kReply;
    bool& timed_out = result.timed_out;
    received =
        ReceiveFirstFrame(client, reply, platform::Deadline::In(s.reply_timeout_ms), timed_out);
    const FrameCheck check = CheckDataFrame({reply.data(), received});
    if (check != FrameCheck::kOk) {
      result.outcome = timed_out ? PollOutcome::kTimeout : PollOutcome::kFailed;
      if (timed_out) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "no reply within %d ms",
                                    static_cast<int>(s.reply_timeout_ms));
        SetFailure(result, s, std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      } else {
        SetFailure(result, s, FrameFault(check));
      }
      return result;
    }
  }  // the anti-freeze, then the client, are released here on every path
  DecodeReading(reply, s.separator, result.reading);
  result.serial.Assign(SerialText(reply));
  result.outcome = PollOutcome::kDone;
  result.stop = PollStop::kNone;
  return result;
}

}  // namespace tamrix::inverter
