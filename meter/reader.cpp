// One reading of the P1 bridge: connect, receive one telegram, disconnect,
// decode, log.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/platform/deadline.h"
#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"
#include "core/platform/tcp_client.h"
#include "meter/block.h"

namespace tamrix::meter {

using block::FixedText;
using block::kHigh;
using block::kLow;
using block::TextSlots;
using block::ValueArray;

namespace {

// An element as a whole number in decimal digits; empty (an address that will
// not parse) when it is no number or far out of any range.
void AppendWhole(FixedText& text, block::Wide element) noexcept {
  const auto whole = block::RoundedInRange(element, INT32_MIN, INT32_MAX);
  if (!whole) return;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%" PRId64, *whole);
  if (n > 0) text.Append(std::string_view(digits, static_cast<std::size_t>(n)));
}

FixedText HostText(const ValueArray& user) noexcept {
  FixedText host;
  for (const std::size_t e : {kElemIp1, kElemIp2, kElemIp3, kElemIp4}) {
    if (e != kElemIp1) host.Append(".");
    AppendWhole(host, user.Get(e));
  }
  return host;
}

int AtLeastMinimum(int ms) noexcept {
  return std::max(ms, kMinTimeoutMs);
}

struct Received {
  bool complete = false;
  std::size_t size = 0;  ///< bytes up to and including the "!"
  FixedText failure;     ///< why the receive stage failed
};

// Receives into `buffer` until the first "!". Each wait for more data lasts
// at most `read_timeout_ms`, the whole stage kReceiveStageReadTimeouts of
// them, and at most buffer.size() bytes are taken: a bridge that trickles
// bytes without ever sending "!" cannot hold the host's step for long.
Received ReceiveTelegram(platform::TcpClient& client, std::span<char> buffer,
                         int read_timeout_ms) noexcept {
  Received r;
  const std::int64_t stage_ms = std::int64_t{kReceiveStageReadTimeouts} * read_timeout_ms;
  const std::int64_t deadline = platform::MonotonicMs() + stage_ms;
  std::size_t size = 0;
  for (;;) {
    if (size == buffer.size()) {
      char text[80];
      const int n =
          std::snprintf(text, sizeof text, "No telegram end within %zu bytes", buffer.size());
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    const std::int64_t left = deadline - platform::MonotonicMs();
    const bool stage_bound = left < read_timeout_ms;
    const int wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, read_timeout_ms));
    auto* at = reinterpret_cast<std::uint8_t*>(buffer.data() + size);
    const platform::RecvResult got = client.Receive(at, buffer.size() - size, wait);
    if (got.status == platform::RecvStatus::kData) {
      const void* end_mark = std::memchr(at, '!', got.bytes);
      if (end_mark != nullptr) {
        // What follows "!" (the CRC, the next telegram) goes with the connection.
        r.size = static_cast<std::size_t>(static_cast<const char*>(end_mark) - buffer.data()) + 1;
        r.complete = true;
        return r;
      }
      size += got.bytes;
      continue;
    }
    if (got.status == platform::RecvStatus::kTimeout && stage_bound) {
      char text[80];
      const int n =
          std::snprintf(text, sizeof text, "No telegram end within %" PRId64 " ms", stage_ms);
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    r.failure.Assign(client.last_error());
    return r;
  }
}

void Report(ValueArray& outputs, std::size_t output, TextSlots& slots, std::string_view prefix,
            std::string_view message) noexcept {
  FixedText text(prefix);
  text.Append(message);
  outputs.Set(output, kHigh);
  slots.Write(kSlotError, text.view());
}

}  // namespace

void ReadP1Telegram(ValueArray outputs, ValueArray user, TextSlots slots) noexcept {
  MeterModule& m = Module();
  const FixedText host = HostText(user);
  FixedText port;
  AppendWhole(port, user.Get(kElemPort));

  enum class Stage { kNone, kConnect, kReceive } failed = Stage::kNone;
  FixedText failure;
  std::size_t received = 0;
  {
    // The anti-freeze is taken first: a step that re-enters through the
    // message pump while a reading waits finds it held and touches nothing
    // the waiting reading owns.
    platform::AntiFreeze anti_freeze;
    if (!anti_freeze.held()) {
      outputs.Set(kOutTimeout, kLow);
      Report(outputs, kOutError, slots, kPrefixBusy, platform::AntiFreeze::kOnlyOneMessage);
      return;
    }
    platform::TcpClient client;
    outputs.Set(kOutTimeout, kLow);
    outputs.Set(kOutError, kLow);
    platform::ProcessMessages();

    if (!client.Connect(host.view(), port.view(), AtLeastMinimum(m.MeterConnectTimeoutMs))) {
      failed = Stage::kConnect;
      failure.Assign(client.last_error());
    } else {
      slots.Write(kSlotError, kMsgConnected);
      const Received r = ReceiveTelegram(client, m.received, AtLeastMinimum(m.MeterReadTimeoutMs));
      if (r.complete) {
        received = r.size;
      } else {
        failed = Stage::kReceive;
        failure = r.failure;
      }
    }
    client.Close();
  }  // the client, then the anti-freeze, are released here on every path

  if (failed == Stage::kConnect) {
    Report(outputs, kOutTimeout, slots, kPrefixConnect, failure.view());
    return;
  }
  if (failed == Stage::kReceive) {
    Report(outputs, kOutError, slots, kPrefixReceive, failure.view());
    return;
  }

  const DecodedTelegram decoded = DecodeTelegram(std::string_view(m.received.data(), received));
  const bool log_wanted = ApplyTelegram(decoded, outputs, slots);
  LogStep(log_wanted, user, outputs, slots);
}

}  // namespace tamrix::meter
