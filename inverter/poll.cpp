#include "core/block/number_text.h"
#include "core/platform/deadline.h"
#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"
#include "core/platform/tcp_client.h"
#include "inverter/block.h"
#include "inverter/build_policy.h"

namespace tamrix::inverter {

using block::NumberText;
using block::TextSlots;
using block::ValueArray;

namespace {

enum PollOutcome : int {
  kPollDone = 0,
  kPollNoAddress = 3,
  kPollTimeout = 4,
  kPollFailed = 7,
};

// Gathers the reply until the first frame is complete, the logger closes or
// the reply wait ends. Returns the byte count; `timed_out` tells a wait that
// ended before anything arrived.
std::size_t ReceiveFirstFrame(platform::TcpClient& client, ReplyBuffer& reply, int wait_ms,
                              bool& timed_out) noexcept {
  std::size_t received = 0;
  timed_out = false;
  const auto start = platform::MonotonicMs();
  for (;;) {
    const std::int64_t left = wait_ms - (platform::MonotonicMs() - start);
    const auto r = client.Receive(reply.data() + received, reply.size() - received,
                                  static_cast<int>(left < 0 ? 0 : left));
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

}  // namespace

void InverterPoll(ValueArray user, ValueArray outputs, TextSlots slots) {
  InverterModule& m = Module();
  SetPollStatus(user, kPollDone);

  const char sep = RegionalSeparator();
  const NumberText first(user.Get(kElemIp1), sep);
  const NumberText port(user.Get(kElemPort), sep);
  if (first.view() == "0" || port.view() == "0") {
    SetPollStatus(user, kPollNoAddress);
    if constexpr (kPolicy.status3_raises_err) outputs.Set(kOutErr, block::kHigh);
    return;
  }
  block::FixedText host(first.view());
  for (std::size_t e = kElemIp1 + 1; e < kElemIp1 + 4; ++e) {
    host.Append(".");
    host.Append(NumberText(user.Get(e), sep).view());
  }

  {
    // Both live for this exchange only and are gone before the log runs.
    // The poll lets window messages through once, between request and reply,
    // not during its waits: a host that steps from a timer would otherwise be
    // re-entered many times while one logger answers.
    platform::TcpClient client(platform::Pumping::kNever);
    platform::AntiFreeze anti_freeze;
    if (!anti_freeze.held()) {
      SetPollStatus(user, kPollFailed);
      return;
    }
    client.StartConnect(host.view(), port.view());
    if (!client.WaitWritable(m.ConnectTimeoutMs)) {
      SetPollStatus(user, kPollFailed);
      return;
    }
    if (anti_freeze.idle_timeout_ms() > m.FreezeTimeoutMs) {
      SetPollStatus(user, kPollTimeout);
      return;
    }
    if (!client.SendAll(m.request_frame.data(), m.request_frame.size(), m.FreezeTimeoutMs)) {
      SetPollStatus(user, kPollFailed);
      return;
    }
    platform::ProcessMessages();
    bool timed_out = false;
    const std::size_t received =
        ReceiveFirstFrame(client, m.reply_buffer, m.FreezeTimeoutMs, timed_out);
    client.Close();
    const FrameCheck check = CheckDataFrame({m.reply_buffer.data(), received});
    if (check != FrameCheck::kOk) {
      m.reply_buffer.fill(0);
      SetPollStatus(user, timed_out ? kPollTimeout : kPollFailed);
      return;
    }
  }

  DecodeReading(m.reply_buffer, sep, m.reading);
  slots.Write(kSlotSerial, SerialText(m.reply_buffer));
  slots.Write(kSlotTmp, m.reading.Tmp.view());
  slots.Write(kSlotEtdy, m.reading.Etdy.view());
  slots.Write(kSlotPAC, m.reading.PAC.view());
  slots.Write(kSlotVAC, m.reading.VAC.view());
  slots.Write(kSlotIAC, m.reading.IAC.view());
  slots.Write(kSlotVPV, m.reading.VPV.view());
  slots.Write(kSlotIPV, m.reading.IPV.view());
  slots.Write(kSlotEtot, m.reading.Etot.view());
  slots.Write(kSlotUpT, m.reading.UpT.view());
  m.reply_buffer.fill(0);

  if (user.Get(kElemLogSwitch) == 1.0L) {
    const std::string_view values[] = {
        m.reading.Tmp.view(), m.reading.Etdy.view(), m.reading.VPV.view(),  m.reading.IPV.view(),
        m.reading.PAC.view(), m.reading.VAC.view(),  m.reading.Etot.view(), m.reading.UpT.view()};
    const log::LogTarget target{log::Layout::kInverter, kPolicy.log_connect_timeout_ms};
    SetPollStatus(user, log::LogMeasurement(m.settings, target, values, sep));
  }
}

}  // namespace tamrix::inverter
