// A simulated P1 bridge on 127.0.0.1: every connection receives the meter's
// telegrams at the meter's pace, or a chosen misbehaviour.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/living.h"
#include "sim/p1_telegram.h"
#include "sim/tcp_server.h"

namespace tamrix::sim {

enum class P1Mode {
  kNormal,          ///< a whole telegram at once on connecting, then one every `period_ms`
  kMidTelegram,     ///< the first send starts at `mid_offset` inside a telegram
  kSilent,          ///< accept, send nothing, hold the connection open
  kCloseBeforeEnd,  ///< send a telegram up to (not including) its "!", then close
  kNeverEnd,        ///< send a telegram without its "!", then trickle its lines
                    ///< one byte every `trickle_ms`, never a "!", until the client closes
  kLfOnly,          ///< as kNormal with every CR LF sent as a lone LF (the CRC unchanged,
                    ///< as behind a bridge that drops the CR)
  kGarbage,         ///< every period a telegram-sized block of noise with neither "/"
                    ///< nor "!", except one "!" as its last byte
};

/// Parses a mode name as the command line spells it ("normal", "mid-telegram",
/// "silent", "close-before-end", "never-end", "lf-only", "garbage").
bool ParseP1Mode(std::string_view name, P1Mode& mode);

struct P1Options {
  /// Time between the starts of two telegrams in milliseconds: 1000 for DSMR 5,
  /// 10000 for older meters.
  int period_ms = 1000;
  /// The telegram streamed; when empty, one is built from `values`. Sent as it
  /// stands (a file may hold more than one telegram).
  std::string telegram;
  P1Values values;
  P1Mode mode = P1Mode::kNormal;
  /// kMidTelegram: first byte sent on a new connection; 0 = the middle.
  std::size_t mid_offset = 0;
  /// kNeverEnd: milliseconds between two trickled bytes.
  int trickle_ms = 100;
  /// kNormal: every telegram is built anew for a house by the computer's clock
  /// (power varying over the day, counters advancing, the tariff switching).
  bool alive = false;
  /// kNormal (not alive): when above 0, every telegram sent (over all
  /// connections) carries the tariff-1 counter of the one before plus this
  /// many kWh, the first `values.e181`; a reading is then told apart by it.
  double e181_step = 0;
};

class P1BridgeSimulator : public Simulator {
 public:
  explicit P1BridgeSimulator(P1Options options = {});
  ~P1BridgeSimulator();
  /// The telegram as the meter writes it (CRLF line ends).
  const std::string& telegram() const noexcept { return telegram_; }

  /// Telegrams (or parts of one) sent, over all connections.
  int telegrams_sent() const noexcept { return sent_.load(); }

 private:
  void Serve(Session& session);
  bool SendTelegram(Session& session, std::string_view text);

  std::string LiveTelegram();
  std::string CountedTelegram();

  P1Options options_;
  std::string telegram_;
  std::atomic<int> sent_{0};
  std::atomic<long long> counted_{0};  // telegrams built with e181_step
  std::mutex house_mutex_;             // sessions run in threads of their own
  HouseCounters house_;
  std::int64_t house_ms_ = -1;
};

}  // namespace tamrix::sim
