// The listening side of TCP, on 127.0.0.1 only: for the device simulators and
// for tests that play a server. The plug-ins never listen and do not link it
// (library tamrix_platform_server).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform/deadline.h"
#include "core/platform/socket_ops.h"

namespace tamrix::platform::server {

using detail::Handle;
using detail::kNoSocket;

enum class Ready { kYes, kTimeout, kError };

/// A non-blocking listening socket bound to 127.0.0.1:`port` (0 = any free
/// port), or kNoSocket with `error` set. `bound_port` receives the port bound.
Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept;

/// Takes one pending connection without waiting: a non-blocking socket with
/// Nagle off (so that separate sends leave as separate segments), or kNoSocket.
Handle AcceptPending(Handle listener) noexcept;
/// Waits until `deadline` for a connection and takes it; kNoSocket when none came.
Handle Accept(Handle listener, Deadline deadline) noexcept;

/// Waits until `deadline` (an expired one checks once) for `s` to be readable
/// or writable. A peer that closed or reset counts as readable.
Ready WaitReadable(Handle s, Deadline deadline) noexcept;
Ready WaitWritable(Handle s, Deadline deadline) noexcept;

/// What can go or come without waiting: bytes moved; a send gives 0 when it
/// would block, a receive 0 when the peer closed and -2 when it would block;
/// -1 on any other error.
long SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept;
long RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept;

/// Ends our direction in order (FIN), then releases the socket.
void CloseGracefully(Handle s) noexcept;
/// Releases a socket at once (listeners, connections given up).
void Close(Handle s) noexcept;

}  // namespace tamrix::platform::server
