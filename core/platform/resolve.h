// Host names through the system's resolver, bounded by a deadline; internal
// to the platform layer (tcp_client.cpp connects to what it gives).
#pragma once

#include <cstdint>
#include <vector>

#include "core/platform/deadline.h"

namespace tamrix::platform::detail {

/// One address to connect to, IPv4 or IPv6, as the system's socket address bytes.
struct SocketAddress {
  alignas(8) unsigned char bytes[128];
  int length = 0;
  int family = 0;
};

enum class ResolveResult { kOk, kNotFound, kTimedOut };

/// The stream addresses of `host` (a name or an address text of either
/// family) for `port`, in the resolver's order, within `deadline`.
ResolveResult Resolve(const char* host, std::uint16_t port, Deadline deadline,
                      std::vector<SocketAddress>& out) noexcept;

/// The four bytes of an IPv4 address; false for any other family.
bool Ipv4Bytes(const SocketAddress& address, std::uint8_t out[4]) noexcept;

}  // namespace tamrix::platform::detail
