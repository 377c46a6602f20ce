// The few listening-side socket primitives that differ between platforms.
// Every socket here is non-blocking; the waits are bounded so that the
// simulator threads can notice a stop request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrix::sim::net {

using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

enum class WaitResult { kReady, kTimeout, kError };

/// A listening socket bound to 127.0.0.1:`port` (0 = any free port), or
/// kNoSocket with `error` set. `bound_port` receives the port actually bound.
Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept;

/// Takes one pending connection without waiting: a non-blocking socket with
/// Nagle off (so that separate sends leave as separate segments), or kNoSocket.
Handle AcceptPending(Handle listener) noexcept;

/// Waits at most `timeout_ms` (0: check once) until `s` is readable (or writable).
/// A peer that closed or reset counts as readable.
WaitResult WaitReadable(Handle s, int timeout_ms) noexcept;
WaitResult WaitWritable(Handle s, int timeout_ms) noexcept;

/// Bytes moved; for a receive 0 means the peer closed. -2 when the call
/// would block, -1 on any other error.
long SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept;
long RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept;

/// Ends our direction in order (FIN), then releases the socket.
void CloseGracefully(Handle s) noexcept;
/// Releases a socket (listeners).
void Close(Handle s) noexcept;

}  // namespace tamrix::sim::net
