// A device's address by name: the IPv4 address a host name stands for now,
// for settings that hold an address as four numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamrix::platform {

enum class LookUp {
  kFound,
  kNotFound,  ///< the resolver knows no such name
  kNoIpv4,    ///< the name has only IPv6 addresses
  kTimedOut,
};

/// The first IPv4 address the system's resolver (hosts file, DNS, mDNS as
/// configured) gives for `host`, a name or a dotted quad, within `timeout_ms`.
LookUp LookUpIpv4(std::string_view host, int timeout_ms, std::uint8_t out[4]) noexcept;

}  // namespace tamrix::platform
