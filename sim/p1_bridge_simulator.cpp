/*
 * Serves each accepted connection one of the P1Mode behaviours, running on that connection's own
 * thread through the lambda handed to the Simulator base. The fixed telegram is built once in the
 * constructor; only kNormal with `alive` or `e181_step` rebuilds a telegram for every send. Every
 * other mode is cut from or derived from that fixed text. `sent_` and `counted_` are atomics
 * shared by all sessions, and the live house state is guarded by `house_mutex_`.
 */
#include "sim/p1_bridge_simulator.h"

#include "core/platform/deadline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tamrix::sim {
namespace {
// Names accepted by ParseP1Mode; the lookup walks this table in order and takes the first match.
constexpr ModeName<P1Mode> kModeNames[] = {
    {"normal", P1Mode::kNormal},      {"mid-telegram", P1Mode::kMidTelegram},
    {"silent", P1Mode::kSilent},      {"close-before-end", P1Mode::kCloseBeforeEnd},
    {"never-end", P1Mode::kNeverEnd}, {"lf-only", P1Mode::kLfOnly},
    {"garbage", P1Mode::kGarbage},
};

// Noise as from a wrong baud rate; it never holds a header and ends in "!"
// so that a reader waiting for the end mark gets a text without a telegram.
std::string Noise(std::size_t size, std::uint32_t& seed) {
  // At least one byte, so that out.back() is valid even for an empty telegram.
  std::string out(std::max<std::size_t>(size, 1), '\0');
  for (char& c : out) {
    do {
      // The top byte of a 32-bit linear congruential state is drawn again whenever it would be a
      // header or end mark.
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    } while (c == '/' || c == '!');
  }
  // `seed` is passed by reference, so successive blocks on one connection differ.
  out.back() = '!';
  return out;
}
}  // namespace

bool ParseP1Mode(std::string_view name, P1Mode& mode) {
  return ParseModeName(kModeNames, name, mode);
}

// `telegram_` reads `options_` in its initializer, which works only because `options_` is declared
// first.
P1BridgeSimulator::P1BridgeSimulator(P1Options options)
    : Simulator([this](Session& s) { Serve(s); }),
      options_(std::move(options)),
      telegram_(options_.telegram.empty() ? BuildTelegram(options_.values) : options_.telegram) {}

// Stops the server before any member is destroyed, because the handler threads still read
// `options_`, `house_` and the counters.
P1BridgeSimulator::~P1BridgeSimulator() {
  Stop();
}

bool P1BridgeSimulator::SendTelegram(Session& session, std::string_view text) {
  if (!session.Send(text)) return false;
  // Counts only sends that went through completely, and partial telegrams count as well.
  ++sent_;
  return true;
}

std::string P1BridgeSimulator::LiveTelegram() {
  const std::lock_guard<std::mutex> lock(house_mutex_);
  const std::int64_t now = platform::MonotonicMs();
  // On the first call `house_ms_` is -1, so the elapsed time is 0. Later it is the seconds since
  // the previous build on any connection, and the lock keeps that interval and `house_`
  // consistent.
  const double elapsed = house_ms_ < 0 ? 0.0 : static_cast<double>(now - house_ms_) / 1000.0;
  house_ms_ = now;
  return BuildTelegram(House(options_.values, LocalWallClock(), elapsed, house_));
}

std::string P1BridgeSimulator::CountedTelegram() {
  // In whole Wh, so that no step is lost to rounding however many are taken.
  P1Values v = options_.values;
  // For example, e181 "000004.426" gives 4426 Wh. With a step of 0.5 the third telegram (index 2)
  // carries 4426 + 2*500 = 5426, written as "000005.426".
  const long long first = std::llround(std::strtod(v.e181.c_str(), nullptr) * 1000);
  // fetch_add hands each telegram its own index, even across connections.
  const long long wh = first + counted_.fetch_add(1) * std::llround(options_.e181_step * 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%06lld.%03lld", wh / 1000, wh % 1000);
  v.e181 = text;
  return BuildTelegram(v);
}

void P1BridgeSimulator::Serve(Session& session) {
  if (options_.mode == P1Mode::kNormal && (options_.alive || options_.e181_step > 0)) {
    while (SendTelegram(session, options_.alive ? LiveTelegram() : CountedTelegram()) &&
           session.Pause(options_.period_ms)) {
    }
    return;
  }
  const std::string_view whole = telegram_;
  // `bang` is the index of the first "!", or the size when there is none, so `before_end` never
  // holds the end mark.
  const std::size_t bang = std::min(whole.find('!'), whole.size());
  const std::string_view before_end = whole.substr(0, bang);
  switch (options_.mode) {
    case P1Mode::kSilent:
      session.WaitForPeerClose();
      return;
    case P1Mode::kCloseBeforeEnd:
      // After the handler returns, the server closes the connection, so the client sees the end
      // before any "!".
      SendTelegram(session, before_end);
      return;
    case P1Mode::kNeverEnd: {
      if (!SendTelegram(session, before_end)) return;
      // The data lines, again and again: plenty of bytes, never an end mark.
      const std::size_t first_line = std::min(whole.find('\n') + 1, before_end.size());
      std::string_view lines = before_end.substr(first_line);
      if (lines.empty()) lines = "\r\n";
      // Trickled bytes use Session::Send directly, so they do not add to `sent_`.
      for (std::size_t i = 0;; i = (i + 1) % lines.size()) {
        if (!session.Pause(options_.trickle_ms)) return;
        if (!session.Send(lines.substr(i, 1))) return;
      }
    }
    case P1Mode::kGarbage: {
      // Because the seed is fixed, every connection gets the same noise sequence.
      std::uint32_t seed = 0x9E3779B9u;
      while (SendTelegram(session, Noise(whole.size(), seed)) &&
             session.Pause(options_.period_ms)) {
      }
      return;
    }
    case P1Mode::kNormal:
    case P1Mode::kMidTelegram:
    case P1Mode::kLfOnly:
      break;
  }
  // The CRC is left as computed over the CRLF text.
  const std::string text =
      options_.mode == P1Mode::kLfOnly ? WithLfLineEnds(whole) : std::string(whole);
  std::string_view first = text;
  if (options_.mode == P1Mode::kMidTelegram) {
    // A `mid_offset` of 0 means the middle: a 500-byte text starts at 250. An offset past the end
    // leaves an empty first send, which still counts.
    const std::size_t at = options_.mid_offset == 0 ? text.size() / 2 : options_.mid_offset;
    first = first.substr(std::min(at, text.size()));
  }
  if (!SendTelegram(session, first)) return;
  // The loop pauses first, then sends the whole text each period, until the peer closes or the
  // server stops.
  while (session.Pause(options_.period_ms) && SendTelegram(session, text)) {
  }
}

}  // namespace tamrix::sim
