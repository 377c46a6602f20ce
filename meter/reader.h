// One reading of the P1 bridge: connect, receive one telegram up to its "!",
// disconnect. Settings in, text out; it touches no pin.
#pragma once

#include <span>
#include <string_view>

#include "core/block/text.h"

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
  std::span<char> buffer;  ///< where the text goes; its size bounds the telegram
};

/// The whole receive stage lasts at most this many read time-outs.
inline constexpr int kReceiveStageReadTimeouts = 3;

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kDone;
  std::string_view text;     ///< kDone: the text up to "!", inside the settings' buffer
  block::FixedText failure;  ///< otherwise: what went wrong, for the user
};

/// Takes the anti-freeze, lets window messages through once, connects,
/// receives up to the first "!", and releases the socket and the anti-freeze
/// before it returns.
ReadResult ReadTelegram(const ReaderSettings& settings) noexcept;

}  // namespace tamrix::meter
