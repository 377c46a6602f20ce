// A simulated inverter network logger on 127.0.0.1: checks the 16-byte request
// and answers the way a real logger does, or misbehaves in a chosen way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/inverter_frame.h"
#include "sim/tcp_server.h"

namespace tamrix::sim {

enum class InverterMode {
  kNormal,           ///< a data frame in one send
  kSilent,           ///< accept, read the request, never answer; hold the connection open
  kLate,             ///< a data frame after `delay_ms`
  kPieces,           ///< a data frame in `pieces` sends, `piece_gap_ms` apart
  kTextOnly,         ///< only the text frame "NO INVERTER DATA" (inverter asleep)
  kDataThenText,     ///< a data frame, then the text frame "DATA SEND IS OK", in one send
  kDataThenPadding,  ///< a data frame, then `padding` bytes of 0xFF, in one send
  kCloseAtOnce,      ///< close as soon as the connection is accepted, before any read
  kGarbage,          ///< `garbage_length` bytes that are no frame, then close
  kReplay,           ///< the bytes of `replay`, whatever the request
};

/// Parses a mode name as the command line spells it ("normal", "silent", "late",
/// "pieces", "text-only", "data-then-text", "data-then-padding", "close",
/// "garbage", "replay"). False for an unknown name.
bool ParseInverterMode(std::string_view name, InverterMode& mode);

struct InverterOptions {
  /// The logger's serial number: expected in the request, repeated in every frame.
  std::uint32_t serial = 602574901;
  InverterValues values;
  /// Data frame payload length L: 85, 125 or 169 give frames of 99, 139 or 183 bytes.
  std::size_t payload_length = kMinDataPayload;
  /// First control byte of the reply frames (real loggers use 0x41 or 0x51).
  std::uint8_t control = 0x41;
  InverterMode mode = InverterMode::kNormal;
  int delay_ms = 1000;              ///< kLate: wait between the request and the answer
  int pieces = 4;                   ///< kPieces: number of sends (at least 2)
  int piece_gap_ms = 30;            ///< kPieces: wait between two sends
  std::size_t padding = 40;         ///< kDataThenPadding: 0xFF bytes after the frame
  std::size_t garbage_length = 99;  ///< kGarbage: bytes sent
  Bytes replay;                     ///< kReplay: bytes sent as they stand
  /// The values follow a sunny day by the computer's clock (power, the day's
  /// energy, the totals), starting from `values`.
  bool alive = false;
  /// When not 0, every data frame answered (over all connections) carries the
  /// energy total of the one before plus this many kWh, the first
  /// `values.energy_total`; a reading is then told apart by it.
  double energy_total_step = 0;
};

/// Usage: set the options, Start(), point the client at 127.0.0.1:port(), Stop().
/// The counters may be read at any time from any thread.
class InverterSimulator : public Simulator {
 public:
  explicit InverterSimulator(InverterOptions options = {});
  ~InverterSimulator();
  const InverterOptions& options() const noexcept { return options_; }

  /// Complete 16-byte requests received, right or wrong.
  int requests() const;
  /// Requests that were not the expected frame (the connection was closed unanswered).
  int bad_requests() const;
  /// The last 16 request bytes received; empty before the first.
  Bytes last_request() const;

  /// The frames this simulator answers with, for comparing in tests (with an
  /// energy total step: the first data frame).
  Bytes DataFrame() const;
  Bytes TextFrame(std::string_view text) const;

 private:
  void Serve(Session& session);
  bool Answer(Session& session);
  /// The data frame of the `n`th answer (from 0).
  Bytes DataFrameAt(long long n) const;
  Bytes NextDataFrame();

  InverterOptions options_;
  mutable std::mutex mutex_;
  int requests_ = 0;
  int bad_requests_ = 0;
  Bytes last_request_;
  std::atomic<long long> answers_{0};  // data frames built for answers
};

/// Reads a whole file; false when it cannot be read.
bool ReadFileBytes(const std::string& path, Bytes& out);

}  // namespace tamrix::sim
