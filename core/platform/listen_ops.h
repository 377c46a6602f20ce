// The listening-side primitives that differ between platforms; tcp_listener.cpp
// builds Listen on them. Internal to tamrix_platform_server.
#pragma once

#include <cstdint>

#include "core/platform/socket_ops.h"

namespace tamrix::platform::detail {

/// A non-blocking IPv4 stream socket with the platform's rule for taking a
/// port back from lingering connections, or kNoSocket.
Handle OpenListener() noexcept;
/// Binds `address`:`port` (0 = any free port).
bool BindIpv4(Handle s, const std::uint8_t address[4], std::uint16_t port) noexcept;
/// Starts listening; `bound_port` receives the port bound.
bool StartListening(Handle s, std::uint16_t& bound_port) noexcept;

}  // namespace tamrix::platform::detail
