// One reading of the P1 bridge: connect, receive one telegram up to its "!",
// disconnect. Settings in, text out; it touches no pin.
#pragma once

#include <span>
#include <string_view>

#include "core/block/text.h"
#include "core/platform/message_pump.h"
#include "core/platform/tcp_client.h"
#include "meter/description.h"

namespace tamrix::meter {

/// The stage a reading ended in.
enum class ReadOutcome {
  kDone,           ///< a text up to and including "!" arrived
  kBusy,           ///< the plug-in's anti-freeze was taken: nothing tried
  kConnectFailed,  ///< no connection within the connect time-out
  kReceiveFailed,  ///< connected, but no "!" came (closed, time-out, too many bytes)
};

struct ReaderSettings {
  block::FixedText host;  ///< dotted quad
  block::FixedText port;
  int connect_timeout_ms = 0;
  /// Each wait for more data; the whole receive stage lasts at most
  /// kReceiveStageReadTimeouts of them.
  int read_timeout_ms = 0;
  /// Where the text goes; all but its last kCrcTailBytes bytes bound the text up to "!".
  std::span<char> buffer;
  /// DSMR 4/5: also take what follows "!" (the CRC, at most kCrcTailBytes bytes).
  bool read_crc = false;
  /// Receive leaves the connection open, so that another Receive takes the
  /// next telegram (the probe, after a reading that began inside one).
  bool keep_connection = false;
};

/// Hex digits of a DSMR 4/5 CRC after "!" (some meters send fewer).
inline constexpr std::size_t kCrcDigits = 4;
/// Bytes taken after "!" at most: a CRC and one more, so that a fifth digit
/// (no CRC) shows.
inline constexpr std::size_t kCrcTailBytes = kCrcDigits + 1;

/// What ended a receive stage that found no "!".
enum class ReceiveStop {
  kNone,    ///< it did not fail
  kTime,    ///< the stage's time (kReceiveStageReadTimeouts read time-outs) ran out
  kIdle,    ///< one read time-out passed without a byte
  kSize,    ///< the buffer filled up without a "!"
  kClosed,  ///< the bridge closed the connection, or it failed
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kDone;
  ReceiveStop stop = ReceiveStop::kNone;  ///< kReceiveFailed: what stopped it
  std::size_t received = 0;               ///< kReceiveFailed: bytes that came
  bool timed_out = false;                 ///< kConnectFailed: the connect time-out ended it
  /// kDone: the text up to "!" (with read_crc, and what followed it: the
  /// CRC's hex digits and the first byte that is none, at most
  /// kCrcTailBytes), inside the settings' buffer.
  std::string_view text;
  block::FixedText failure;  ///< otherwise: what went wrong, for the user
};

/// One reading of the bridge, in two stages so that the block can show the
/// connection while the telegram is awaited. It holds the plug-in's
/// anti-freeze and the socket from its construction to its end, and touches no pin.
class BridgeReader {
 public:
  BridgeReader() noexcept = default;
  BridgeReader(const BridgeReader&) = delete;
  BridgeReader& operator=(const BridgeReader&) = delete;

  /// kBusy when the anti-freeze was already taken (nothing tried); otherwise
  /// lets window messages through once and connects: kDone or kConnectFailed.
  ReadResult Connect(const ReaderSettings& settings) noexcept;
  /// After a connect: receives up to the first "!" (and with read_crc what
  /// follows it, see ReadResult::text): kDone with the text, or kReceiveFailed.
  ReadResult Receive(const ReaderSettings& settings) noexcept;

 private:
  // Declared first, released last: a step that re-enters through the message
  // pump while a reading waits finds it held and touches nothing the reading owns.
  platform::AntiFreeze anti_freeze_;
  platform::TcpClient client_;
};

}  // namespace tamrix::meter
