/*
 * Loads test fixture files from the source tree and reads from a loopback TcpClient under one
 * overall deadline; ReceiveBytes is ReceiveUntil with a size predicate.
 */
#include "tests/sim/sim_test_support.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/inverter_simulator.h"

namespace tamrix::sim::testing {

std::string Fixture(const std::string& relative) {
  const Bytes b = FixtureBytes(relative);
  return std::string(b.begin(), b.end());
}

Bytes FixtureBytes(const std::string& relative) {
  Bytes out;
  const std::string path = std::string(TAMRIX_SOURCE_DIR) + "/tests/fixtures/" + relative;
  // EXPECT rather than ASSERT: a missing or empty file fails the test but still returns, so
  // callers get an empty buffer.
  EXPECT_TRUE(ReadFileBytes(path, out)) << path;
  EXPECT_FALSE(out.empty()) << path;
  return out;
}

bool ConnectTo(platform::TcpClient& client, std::uint16_t port) {
  const platform::ConnectResult r = client.Connect("127.0.0.1", std::to_string(port), kPatienceMs);
  EXPECT_TRUE(r.connected()) << "connect to port " << port << ": " << r.failure;
  return r.connected();
}

Received ReceiveUntil(platform::TcpClient& client, const std::function<bool(const Bytes&)>& done,
                      int timeout_ms) {
  const auto deadline = platform::Deadline::In(timeout_ms);
  Received r;
  std::uint8_t buffer[512];
  // The predicate is checked before any read, so one already true on empty bytes returns with zero
  // receives and last kData.
  while (!done(r.bytes)) {
    if (deadline.expired()) {
      r.last = platform::RecvStatus::kTimeout;
      break;
    }
    // Every call shares one deadline, so the total wait, not each read, is bounded.
    const platform::RecvResult got = client.Receive(buffer, sizeof buffer, deadline);
    r.last = got.status;
    if (got.status != platform::RecvStatus::kData) break;
    ++r.receives;
    r.bytes.insert(r.bytes.end(), buffer, buffer + got.bytes);
  }
  return r;
}

Received ReceiveBytes(platform::TcpClient& client, std::size_t count, int timeout_ms) {
  // Reads come in chunks of up to 512 bytes, so the result may exceed `count`.
  return ReceiveUntil(
      client, [count](const Bytes& b) { return b.size() >= count; }, timeout_ms);
}

}  // namespace tamrix::sim::testing
