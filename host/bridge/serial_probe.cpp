/*
 * Checks a meter block's serial device: SerialProblem must find it openable, then it is opened in
 * the first mode. For auto, or a serial_mode that does not parse, both P1 modes are read in turn,
 * up to one window each, until OneTelegram returns a whole telegram. The telegram's generation and
 * the mode it came in are reported, followed by the findings on the DSMR 4/5 box.
 */
#include "host/bridge/serial_probe.h"

#include <chrono>

#include "host/bridge/bridge.h"
#include "host/bridge/serial_port.h"
#include "host/bridge/telegram_edges.h"
#include "meter/generation.h"
#include "meter/probe.h"

namespace tamrix::host {

namespace {

using namespace bridge;
using Clock = std::chrono::steady_clock;

// Reads `port` for up to kAutoWindowMs; the first whole telegram, or "".
std::string OneTelegram(SerialPort& port, std::size_t& bytes, std::string& failure) {
  // A fresh TelegramEdges each call, so a telegram counts only if it starts and ends within this
  // call's window.
  TelegramEdges edges;
  std::vector<std::size_t> starts;
  std::uint8_t chunk[4096];
  const auto end = Clock::now() + std::chrono::milliseconds(kAutoWindowMs);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    // Each wait is cut to the time left, so one call reads for about kAutoWindowMs at most.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    const SerialRead r = port.Read(chunk, sizeof chunk, static_cast<int>(left));
    if (r.status == SerialStatus::kGone) {
      failure = r.failure;
      return "";
    }
    if (r.status != SerialStatus::kData) continue;
    // `bytes` adds up over every mode tried, for the final message.
    bytes += r.bytes;
    if (edges.Feed(std::string_view(reinterpret_cast<const char*>(chunk), r.bytes), starts) > 0)
      return edges.last();
  }
  return "";
}

}  // namespace

void ProbeSerial(const BlockSetup& b, std::vector<ProbeFinding>& out) {
  const auto ok = [&](std::string text) { out.push_back({b.name, true, std::move(text)}); };
  const auto fix = [&](std::string text) { out.push_back({b.name, false, std::move(text)}); };
  const std::string& device = b.serial;
  if (const std::string problem = SerialProblem(device); !problem.empty()) {
    fix(problem);
    return;
  }
  const std::optional<ModeChoice> choice = ParseModeChoice(b.serial_mode);
  const bool ticked = b.Setting("DSMRCheckBox") == 1.0L;
  std::vector<SerialMode> modes;
  // A serial_mode that does not parse is probed as auto.
  if (!choice || choice->automatic) {
    modes = {FirstAutoMode(ticked), OtherAutoMode(FirstAutoMode(ticked))};
  } else {
    modes = {choice->fixed};
  }
  std::string error;
  std::unique_ptr<SerialPort> port = SerialPort::Open(device, modes.front(), error);
  if (!port) {
    fix("serial device " + device + " cannot be opened: " + error);
    return;
  }
  std::string telegram, tried;
  std::size_t bytes = 0;
  SerialMode seen = modes.front();
  for (const SerialMode& m : modes) {
    // The port was opened in the first mode, so only later modes are set here.
    if (!(m == modes.front()) && !port->SetMode(m, error)) {
      fix("serial device " + device + ": " + m.Name() + " cannot be set: " + error);
      return;
    }
    std::string failure;
    telegram = OneTelegram(*port, bytes, failure);
    if (!failure.empty()) {
      fix("serial device " + device + " went away while read (" + failure + ")");
      return;
    }
    // After both auto modes fail, this reads, for example, "115200 8N1 nor in 9600 7E1".
    tried += (tried.empty() ? "" : " nor in ") + m.Name();
    seen = m;
    if (!telegram.empty()) break;
  }
  if (telegram.empty()) {
    fix("serial device " + device + ": no whole telegram within " +
        std::to_string(kAutoWindowMs / 1000) + " s in " + tried + " (" + std::to_string(bytes) +
        " bytes came): is the cable in the meter's P1 port?");
    return;
  }
  const meter::TelegramGeneration g = meter::GenerationOf(telegram);
  ok("serial device " + device + ": a " + std::string(g.Name()) + " telegram in " + seen.Name());
  block::ProbeFindings box;
  meter::JudgeDsmr45Box(telegram, ticked, box);
  for (block::ProbeFinding& f : box) out.push_back({b.name, f.ok, std::move(f.text)});
}

}  // namespace tamrix::host
