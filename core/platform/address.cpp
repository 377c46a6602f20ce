/*
 * Turns host and port text into numbers. ParseIPv4 reads a dotted quad and ParsePort a port from 1
 * to 65535. LookUpIpv4 tries the host as a literal address first and only then resolves it by name
 * within a deadline, taking the first IPv4 address in the results.
 */
#include <string>
#include <vector>

#include "core/platform/deadline.h"
#include "core/platform/lookup.h"
#include "core/platform/resolve.h"
#include "core/platform/socket_ops.h"
#include "core/platform/tcp_client.h"

namespace tamrix::platform {

bool ParseIPv4(std::string_view text, std::uint8_t out[4]) noexcept {
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

// At most five digits keep the value below 100000 before the range check, and "0" is refused.
bool ParsePort(std::string_view text, std::uint16_t& out) noexcept {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// A literal address skips the resolver entirely.
LookUp LookUpIpv4(std::string_view host, int timeout_ms, std::uint8_t out[4]) noexcept {
  if (ParseIPv4(host, out)) return LookUp::kFound;
  try {
    // An embedded NUL would cut the name that c_str passes on, so such a host is refused before
    // lookup.
    if (host.empty() || host.find('\0') != std::string_view::npos || !detail::SocketsReady())
      return LookUp::kNotFound;
    const std::string name(host);
    std::vector<detail::SocketAddress> addresses;
    switch (detail::Resolve(name.c_str(), 1, Deadline::In(timeout_ms), addresses)) {
      case detail::ResolveResult::kOk:
        break;
      case detail::ResolveResult::kNotFound:
        return LookUp::kNotFound;
      case detail::ResolveResult::kTimedOut:
        return LookUp::kTimedOut;
    }
    for (const detail::SocketAddress& a : addresses) {
      if (detail::Ipv4Bytes(a, out)) return LookUp::kFound;
    }
    // The name resolved, but no result gave IPv4 bytes.
    return LookUp::kNoIpv4;
  } catch (...) {
    // Allocation or any other exception becomes kNotFound, because the function is noexcept.
    return LookUp::kNotFound;
  }
}

}  // namespace tamrix::platform
