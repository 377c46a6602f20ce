// IPv4 socket addresses, the same on every platform; internal to the platform
// layer. Include it after the platform's socket headers (netinet/in.h and
// arpa/inet.h, or winsock2.h), which declare sockaddr_in and htons.
#pragma once

#include <cstdint>
#include <cstring>

namespace tamrix::platform::detail {

inline sockaddr_in Ipv4(const std::uint8_t address[4], std::uint16_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address, 4);
  return sa;
}

inline sockaddr_in Ipv4Loopback(std::uint16_t port) noexcept {
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  return Ipv4(loopback, port);
}

}  // namespace tamrix::platform::detail
