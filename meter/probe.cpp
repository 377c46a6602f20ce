/*
 * Probes a P1 bridge the way the block reads it and reports each stage as Ok or Fix findings.
 * ProbeBridge builds reader settings from the user elements, always takes the CRC, and keeps the
 * connection open. It then calls Connect and at most three Receive calls, stopping once a text
 * holding a telegram start arrives. Failures are worded by ReceiveFault or taken from the reader's
 * failure text. The telegram found is judged against the DSMR 4/5 box through GenerationOf and
 * JudgeDsmr45Box.
 */
#include "meter/probe.h"

#include <array>
#include <string>
#include <string_view>

#include "meter/block.h"
#include "meter/bridge_settings.h"
#include "meter/description.h"
#include "meter/generation.h"
#include "meter/reader.h"

namespace tamrix::meter {

namespace {

using block::Fix;
using block::Ok;

// Whether `text` holds the start of a telegram: a "/" that opens a line.
bool HasTelegramStart(std::string_view text) {
  // A "/" counts only at the text's start or right after an LF, never in the middle of a line.
  return !text.empty() && (text.front() == '/' || text.find("\n/") != std::string_view::npos);
}

// What stopped a reading that found no telegram end, and what to check.
std::string ReceiveFault(const ReadResult& r, const ReaderSettings& s) {
  const std::string came = " (" + std::to_string(r.received) + " bytes came)";
  const std::string check = ": is the bridge connected to the meter's P1 port?";
  switch (r.stop) {
    case ReceiveStop::kTime:
      // The stage limit is kReceiveStageReadTimeouts read time-outs, so a 1000 ms read time-out
      // reports that count times 1000 ms.
      return "no whole telegram from the bridge within " +
             std::to_string(kReceiveStageReadTimeouts * s.read_timeout_ms) + " ms" + came + check;
    case ReceiveStop::kIdle:
      return "the bridge sent nothing for " + std::to_string(s.read_timeout_ms) +
             " ms (ReadTimeOut)" + came + check;
    case ReceiveStop::kSize:
      return "no telegram end (\"!\") within " + std::to_string(kMaxTelegramBytes) +
             " bytes from the bridge: does it pass the meter's bytes unchanged, at the meter's "
             "speed?";
    // kClosed and kNone fall through to the closing text, which adds the reader's own failure.
    case ReceiveStop::kClosed:
    case ReceiveStop::kNone:
      break;
  }
  return "the bridge ended the connection before a whole telegram" + came + ": " +
         std::string(r.failure.view());
}

}  // namespace

void JudgeDsmr45Box(std::string_view telegram, bool ticked, block::ProbeFindings& out) {
  const TelegramGeneration g = GenerationOf(telegram);
  const std::string sends(Dsmr45HintWhat(g).view());
  const std::string box(kDsmr45Box);
  // A DSMR 2.2/3 telegram with no M-Bus reading is Ok whether the box is ticked or not. A DSMR 5
  // telegram with the box off gets a Fix.
  if (!g.NeedsDsmr45()) {
    Ok(out, sends + "; '" + box + "' may stay off");
  } else if (!ticked) {
    Fix(out, sends + ": " + std::string(kDsmr45HintWhy));
  } else {
    Ok(out, sends + "; '" + box + "' is ticked");
  }
}

long long LongestReadingMs(const block::ValueArray& user) noexcept {
  // Each time-out is widened to long long before the multiply, so the product cannot overflow int.
  return static_cast<long long>(TimeoutFrom(user.Get(kElemConnectTimeout))) +
         static_cast<long long>(kReceiveStageReadTimeouts) *
             TimeoutFrom(user.Get(kElemReadTimeout));
}

block::ProbeFindings ProbeBridge(const block::ValueArray& user) {
  block::ProbeFindings out;
  std::array<char, kMaxTelegramBytes + kCrcTailBytes> buffer{};
  ReaderSettings s = ReaderSettingsFrom(user, TimeoutFrom(user.Get(kElemConnectTimeout)),
                                        TimeoutFrom(user.Get(kElemReadTimeout)), buffer);
  // The user's choice is saved before read_crc is forced on, so the verdict still judges the box
  // as set.
  const bool ticked = s.read_crc;
  // The generation shows in the CRC too: read it whatever the box says.
  s.read_crc = true;
  const std::string device =
      "device " + std::string(s.host.view()) + ":" + std::string(s.port.view());
  if (s.host.view().substr(0, s.host.view().find('.')) == "0" || s.port == "0" || s.port.empty()) {
    Fix(out, "no device address or port: set them (settings address, Port)");
    return out;
  }
  // A bridge that streams may be in the middle of a telegram when the block
  // connects; the probe then reads on, over the same connection, to a whole one.
  s.keep_connection = true;
  BridgeReader reader;
  ReadResult r = reader.Connect(s);
  if (r.outcome == ReadOutcome::kConnectFailed) {
    if (r.timed_out) {
      Fix(out, device + " does not answer within " + std::to_string(s.connect_timeout_ms) +
                   " ms: is it on, and is this its address (settings address, Port)?");
    } else {
      Fix(out, device + " refuses the connection (" + std::string(r.failure.view()) +
                   "): check its address and port (settings address, Port)");
    }
    return out;
  }
  if (r.outcome == ReadOutcome::kDone) {
    Ok(out, device + " answers");
    // The first Receive may start inside a telegram. Reading goes on over the kept connection
    // until a receive fails or a text holds a telegram start.
    for (int telegram = 0; telegram < 3; ++telegram) {
      r = reader.Receive(s);
      if (r.outcome != ReadOutcome::kDone || HasTelegramStart(r.text)) break;
    }
  }
  // A kBusy outcome from Connect also lands here and is reported with its failure text.
  if (r.outcome != ReadOutcome::kDone) {
    Fix(out, r.outcome == ReadOutcome::kReceiveFailed ? ReceiveFault(r, s)
                                                      : std::string(r.failure.view()));
    return out;
  }
  if (!HasTelegramStart(r.text)) {
    Fix(out,
        "the bridge's text up to \"!\" has no telegram start (a line that begins with "
        "\"/\"): does it pass the meter's bytes unchanged?");
    return out;
  }
  const std::string_view telegram =
      r.text.substr(r.text.front() == '/' ? 0 : r.text.find("\n/") + 1);
  const TelegramGeneration g = GenerationOf(telegram);
  // The LF-only check applies only when the box is ticked. Otherwise a missing CR cannot fail any
  // check.
  if (ticked && g.NeedsDsmr45() && telegram.find('\r') == std::string_view::npos) {
    // The meter's CRC covers CR LF line ends; a bridge that drops the CR breaks every check.
    Fix(out, std::string(Dsmr45HintWhat(g).view()) +
                 ", but the bridge ends its lines in LF alone: the CRC check fails every "
                 "telegram; set the bridge to pass the bytes unchanged, or untick '" +
                 std::string(kDsmr45Box) + "'");
  } else {
    JudgeDsmr45Box(telegram, ticked, out);
  }
  return out;
}

}  // namespace tamrix::meter
