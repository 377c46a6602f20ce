// The few socket primitives that differ between platforms; tcp_client.cpp and
// tcp_listener.cpp build the deadline logic on top of them. Internal to the
// platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform/socket_result.h"

namespace tamrix::platform::detail {

using platform::IoResult;
using platform::IoStatus;
using platform::WaitResult;

using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

/// Starts the socket library once per process (Winsock); true when usable.
bool SocketsReady() noexcept;
/// A non-blocking IPv4 stream socket, or kNoSocket.
Handle OpenNonBlocking() noexcept;
/// Makes a stream socket non-blocking with Nagle off (so that separate sends
/// leave as separate segments); false when it cannot be made non-blocking.
bool PrepareStream(Handle s) noexcept;
/// A non-blocking stream socket of `family` (AF_INET or AF_INET6), or kNoSocket.
Handle OpenNonBlocking(int family) noexcept;
/// Starts connecting; true when connected or in progress.
bool StartConnect(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept;
/// The same to an address of either family (the system's sockaddr bytes).
bool StartConnect(Handle s, const void* address, int length) noexcept;
/// Waits at most `timeout_ms` (0: check once) for readability or writability.
WaitResult PollOnce(Handle s, bool for_write, int timeout_ms) noexcept;
/// The pending error of the socket (SO_ERROR), 0 when none.
int PendingError(Handle s) noexcept;
/// Sends or receives what can go without waiting.
IoResult SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept;
IoResult RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept;
/// Ends our direction in order (FIN); the peer may still send.
void ShutdownSend(Handle s) noexcept;
/// Shuts down both directions (when connected) and releases the socket.
void ShutdownAndClose(Handle s, bool connected) noexcept;

}  // namespace tamrix::platform::detail
