// The listening side of TCP: for the device simulators and tests that play a
// server (on 127.0.0.1), and tamrix-host's serial bridge. The plug-ins never
// listen and do not link it (library tamrix_platform_server).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform/deadline.h"
#include "core/platform/socket_ops.h"

namespace tamrix::platform::server {

using detail::Handle;
using detail::kNoSocket;
using platform::IoResult;
using platform::IoStatus;
using platform::WaitResult;

/// A listening socket, or why there is none.
struct Listening {
  Handle socket = kNoSocket;
  std::uint16_t port = 0;    ///< the port bound
  const char* failure = "";  ///< what failed when socket is kNoSocket
};

/// A non-blocking listening socket bound to 127.0.0.1:`port` (0 = any free port).
Listening Listen(std::uint16_t port) noexcept;
/// The same on `address` (IPv4; 0.0.0.0 for every interface).
Listening Listen(const std::uint8_t address[4], std::uint16_t port) noexcept;

/// Takes one pending connection without waiting: a non-blocking socket with
/// Nagle off (so that separate sends leave as separate segments), or kNoSocket.
Handle AcceptPending(Handle listener) noexcept;
/// Waits until `deadline` for a connection and takes it; kNoSocket when none came.
Handle Accept(Handle listener, Deadline deadline) noexcept;

/// Waits until `deadline` (an expired one checks once) for `s` to be readable
/// or writable. A peer that closed or reset counts as readable.
WaitResult WaitReadable(Handle s, Deadline deadline) noexcept;
WaitResult WaitWritable(Handle s, Deadline deadline) noexcept;

/// What can go or come without waiting.
IoResult SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept;
IoResult RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept;

/// Ends our direction in order (FIN), then releases the socket.
void CloseGracefully(Handle s) noexcept;
/// Releases a socket at once (listeners, connections given up).
void Close(Handle s) noexcept;

}  // namespace tamrix::platform::server
