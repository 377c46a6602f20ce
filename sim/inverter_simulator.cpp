/*
 * Plays an inverter logger on each connection the base Simulator hands to Serve. Serve reads the
 * 16-byte request, records it under mutex_, and leaves the reply to Answer, which shapes it by the
 * configured mode. Data frames come from DataFrameAt. It starts from the fixed values or from the
 * sunny-day values for the current clock, then adds the energy-total step times the answer's
 * sequence number. That sequence is one atomic counter shared by every connection. The request
 * counters and last request sit behind mutex_, so other threads may read them while sessions run.
 */
#include "sim/inverter_simulator.h"

#include "sim/living.h"

#include <algorithm>
#include <cstdio>

namespace tamrix::sim {
namespace {
constexpr std::size_t kRequestSize = 16;

// Command-line spellings looked up by ParseModeName; each name maps to one mode.
constexpr ModeName<InverterMode> kModeNames[] = {
    {"normal", InverterMode::kNormal},
    {"silent", InverterMode::kSilent},
    {"late", InverterMode::kLate},
    {"pieces", InverterMode::kPieces},
    {"text-only", InverterMode::kTextOnly},
    {"data-then-text", InverterMode::kDataThenText},
    {"data-then-padding", InverterMode::kDataThenPadding},
    {"close", InverterMode::kCloseAtOnce},
    {"garbage", InverterMode::kGarbage},
    {"replay", InverterMode::kReplay},
};

// Bytes that cannot be taken for a frame: never the start byte 0x68 first.
Bytes Garbage(std::size_t size) {
  // The seed is fixed, so every call with the same size returns the same bytes.
  Bytes out(size);
  std::uint32_t x = 0x2545F491u;
  for (auto& b : out) {
    // Linear congruential step; the top byte is used because the low bits of such a generator
    // repeat with short periods.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // Only the first byte is adjusted; 0x68 may still occur further on.
  if (!out.empty() && out[0] == 0x68) out[0] = 0x67;
  return out;
}
}  // namespace

bool ParseInverterMode(std::string_view name, InverterMode& mode) {
  return ParseModeName(kModeNames, name, mode);
}

bool ReadFileBytes(const std::string& path, Bytes& out) {
  // If the file cannot be opened, `out` keeps its old contents; otherwise it is cleared and
  // refilled.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  std::uint8_t chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  // On a read error, `out` holds the bytes read so far, but the result is false.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The base is given a handler that forwards each Session to Serve on this object.
InverterSimulator::InverterSimulator(InverterOptions options)
    : Simulator([this](Session& s) { Serve(s); }), options_(std::move(options)) {}

// Runs in the derived destructor, while options_ and the counters Serve uses still exist; they are
// destroyed before the base destructor runs.
InverterSimulator::~InverterSimulator() {
  Stop();
}

int InverterSimulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int InverterSimulator::bad_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_requests_;
}

Bytes InverterSimulator::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_request_;
}

Bytes InverterSimulator::DataFrame() const {
  return DataFrameAt(0);
}

// With a step of 0.5 and n = 2, the frame carries energy_total + 1.0 kWh; in alive mode this comes
// on top of today's yield.
Bytes InverterSimulator::DataFrameAt(long long n) const {
  InverterValues values =
      options_.alive ? SolarDay(options_.values, LocalWallClock()) : options_.values;
  values.energy_total += static_cast<double>(n) * options_.energy_total_step;
  return BuildDataFrame(options_.serial, values, options_.payload_length, options_.control);
}

Bytes InverterSimulator::NextDataFrame() {
  // fetch_add returns the value before the increment, so the first answer uses n = 0, the same
  // frame DataFrame() builds.
  return DataFrameAt(answers_.fetch_add(1));
}

Bytes InverterSimulator::TextFrame(std::string_view text) const {
  return BuildTextFrame(options_.serial, text, options_.control);
}

void InverterSimulator::Serve(Session& session) {
  // Returns before any read, so the session ends without receiving anything.
  if (options_.mode == InverterMode::kCloseAtOnce) return;
  // A logger keeps the connection for further requests until the client closes.
  for (;;) {
    std::uint8_t request[kRequestSize];
    std::size_t have = 0;
    // Receive may return fewer bytes, so reading goes on until 16 have arrived. Any status other
    // than kMoved ends the session, and a partial request is not counted.
    while (have < kRequestSize) {
      const platform::IoResult n = session.Receive(request + have, kRequestSize - have);
      if (n.status != platform::IoStatus::kMoved) return;
      have += n.bytes;
    }
    const Bytes got(request, request + kRequestSize);
    // Byte-for-byte comparison with the request for this serial, check byte included.
    const bool expected = got == ComposeRequest(options_.serial);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      if (!expected) ++bad_requests_;
      last_request_ = got;
    }
    // Replay answers before the serial check, so a wrong request still gets the replay bytes, and
    // the connection stays open for the next one.
    if (options_.mode == InverterMode::kReplay) {
      if (!session.Send(options_.replay.data(), options_.replay.size())) return;
      continue;
    }
    if (!expected) return;  // a real logger drops a request that is not for it
    if (!Answer(session)) return;
  }
}

bool InverterSimulator::Answer(Session& session) {
  Bytes reply;
  switch (options_.mode) {
    case InverterMode::kSilent:
      session.WaitForPeerClose();
      return false;
    case InverterMode::kLate:
      if (!session.Pause(options_.delay_ms)) return false;
      reply = NextDataFrame();
      break;
    case InverterMode::kPieces: {
      const Bytes frame = NextDataFrame();
      // At least two pieces, whatever the option says. A 99-byte frame in 4 pieces gives a step of
      // 25 and sends of 25, 25, 25 and 24 bytes.
      const std::size_t pieces = static_cast<std::size_t>(std::max(2, options_.pieces));
      const std::size_t step = (frame.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < frame.size(); at += step) {
        // The pause comes only between sends, not before the first.
        if (at > 0 && !session.Pause(options_.piece_gap_ms)) return false;
        if (!session.Send(frame.data() + at, std::min(step, frame.size() - at))) return false;
      }
      return true;
    }
    case InverterMode::kTextOnly:
      reply = TextFrame("NO INVERTER DATA\r\n");
      break;
    case InverterMode::kDataThenText: {
      reply = NextDataFrame();
      const Bytes text = TextFrame("DATA SEND IS OK\r\n");
      reply.insert(reply.end(), text.begin(), text.end());
      break;
    }
    case InverterMode::kDataThenPadding:
      reply = NextDataFrame();
      // The padding bytes go out in the same send as the frame.
      reply.insert(reply.end(), options_.padding, 0xFF);
      break;
    case InverterMode::kGarbage:
      reply = Garbage(options_.garbage_length);
      // The send result is ignored; returning false closes the connection after the garbage either
      // way.
      session.Send(reply.data(), reply.size());
      return false;
    // Serve returns before Answer for kCloseAtOnce and continues past it for kReplay, so of these
    // three only kNormal arrives here.
    case InverterMode::kNormal:
    case InverterMode::kCloseAtOnce:
    case InverterMode::kReplay:
      reply = NextDataFrame();
      break;
  }
  return session.Send(reply.data(), reply.size());
}

}  // namespace tamrix::sim
