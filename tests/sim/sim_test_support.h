// Client-side helpers for the simulator tests: a real TcpClient on loopback,
// reads bounded by an overall deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/platform/tcp_client.h"
#include "sim/inverter_frame.h"

namespace tamrix::sim::testing {

/// Upper bound for any single wait of a test; generous for slow wine starts.
inline constexpr int kPatienceMs = 10000;

std::string Fixture(const std::string& relative);
Bytes FixtureBytes(const std::string& relative);

/// Connects to 127.0.0.1:`port`; fails the calling test when that does not work.
bool ConnectTo(platform::TcpClient& client, std::uint16_t port);

struct Received {
  Bytes bytes;
  int receives = 0;                                         ///< receive calls that delivered data
  platform::RecvStatus last = platform::RecvStatus::kData;  ///< how the reading ended
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

/// Receives until `done(bytes so far)` holds, the peer closes, an error occurs,
/// or `timeout_ms` has passed in all (then `last` is kTimeout).
Received ReceiveUntil(platform::TcpClient& client, const std::function<bool(const Bytes&)>& done,
                      int timeout_ms = kPatienceMs);
/// Receives until at least `count` bytes arrived (or as above).
Received ReceiveBytes(platform::TcpClient& client, std::size_t count, int timeout_ms = kPatienceMs);

}  // namespace tamrix::sim::testing
