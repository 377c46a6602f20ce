// The outcomes of the platform layer's socket calls, shared by the client and
// the listening side.
#pragma once

#include <cstddef>

namespace tamrix::platform {

/// Outcome of waiting for a socket to become readable or writable.
enum class WaitResult {
  kReady,    ///< readable or writable; a peer that closed or reset counts as readable
  kTimeout,  ///< the deadline passed first
  kError,    ///< the wait itself failed, or there is no socket
};

/// What one send or receive did without waiting.
enum class IoStatus {
  kMoved,       ///< `bytes` (at least one) went or came
  kWouldBlock,  ///< nothing can go or come now: wait, then try again
  kClosed,      ///< a receive met the peer's orderly close
  kError,       ///< reset, or any other socket error
};

struct IoResult {
  IoStatus status;
  std::size_t bytes = 0;  ///< moved when status is kMoved
};

}  // namespace tamrix::platform
