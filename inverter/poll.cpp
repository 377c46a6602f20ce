#include "inverter/poll.h"

#include <algorithm>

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

}  // namespace

PollResult PollInverter(const PollSettings& s) noexcept {
  PollResult result;
  if (FirstNumber(s.host.view()) == "0" || s.port == "0") {
    result.outcome = PollOutcome::kNoAddress;
    return result;
  }
  ReplyBuffer reply{};
  std::size_t received = 0;
  {
    // The poll lets window messages through once, between request and reply,
    // not during its waits: a host that steps from a timer would otherwise be
    // re-entered many times while one logger answers.
    platform::TcpClient client(platform::Pumping::kNever);
    platform::AntiFreeze anti_freeze;
    if (!anti_freeze.held()) return result;
    client.StartConnect(s.host.view(), s.port.view());
    // A negative setting would mean "no limit", and an address that swallows
    // connection attempts would hold the host's step until the system gives
    // up: it is bounded like 0, a single check.
    if (!client.WaitWritable(std::max(0, s.connect_timeout_ms))) return result;
    if (anti_freeze.idle_timeout_ms() > s.reply_timeout_ms) {
      result.outcome = PollOutcome::kTimeout;
      return result;
    }
    if (!client.SendAll(s.request.data(), s.request.size(), s.reply_timeout_ms)) return result;
    platform::ProcessMessages();
    bool timed_out = false;
    received =
        ReceiveFirstFrame(client, reply, platform::Deadline::In(s.reply_timeout_ms), timed_out);
    if (CheckDataFrame({reply.data(), received}) != FrameCheck::kOk) {
      result.outcome = timed_out ? PollOutcome::kTimeout : PollOutcome::kFailed;
      return result;
    }
  }  // the client, then the anti-freeze, are released here on every path
  DecodeReading(reply, s.separator, result.reading);
  result.serial.Assign(SerialText(reply));
  result.outcome = PollOutcome::kDone;
  return result;
}

}  // namespace tamrix::inverter
