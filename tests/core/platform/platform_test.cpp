// The TCP client's deadlines and the anti-freeze, against real loopback peers.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/platform/message_pump.h"
#include "core/platform/deadline.h"
#include "core/platform/tcp_client.h"
#include "tests/support/loopback_listener.h"
#include "sim/inverter_simulator.h"

namespace tamrix::platform {
namespace {

using sim::InverterMode;
using sim::InverterOptions;
using sim::InverterSimulator;

std::string PortText(const InverterSimulator& s) {
  return std::to_string(s.port());
}

TEST(Address, DottedQuadsAndPortsAreParsedStrictly) {
  std::uint8_t a[4];
  EXPECT_TRUE(ParseIPv4("192.168.1.20", a));
  EXPECT_EQ(a[0], 192);
  EXPECT_EQ(a[3], 20);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3",
                          "1.2.3.0004", "-1.2.3.4", "1,2,3,4"}) {
    EXPECT_FALSE(ParseIPv4(bad, a)) << bad;
  }
  std::uint16_t p = 0;
  EXPECT_TRUE(ParsePort("8899", p));
  EXPECT_EQ(p, 8899);
  for (const char* bad : {"", "0", "65536", "12a", "-1", " 80", "123456"}) {
    EXPECT_FALSE(ParsePort(bad, p)) << bad;
  }
}

TEST(TcpClient, WithoutASocketNothingIsEverReady) {
  TcpClient client;
  EXPECT_FALSE(client.WaitWritable(0));
  EXPECT_FALSE(client.WaitWritable(50));
  EXPECT_FALSE(client.StartConnect("999.0.0.1", "80"));
  EXPECT_FALSE(client.WaitWritable(-1));               // no socket: no wait at all
  EXPECT_STREQ(client.last_error(), "Not connected");  // what only a client without a socket says
  std::uint8_t b[4];
  EXPECT_EQ(client.Receive(b, sizeof b, 0).status, RecvStatus::kError);
}

TEST(TcpClient, ConnectsAndSeesTheListenerWithEveryKindOfWait) {
  InverterSimulator sim;
  ASSERT_TRUE(sim.Start());
  for (const int wait : {-1, 0, 1000}) {
    TcpClient client;
    ASSERT_TRUE(client.StartConnect("127.0.0.1", PortText(sim)));
    // 0 checks once; a loopback connection is established by then or the wait
    // misses it, so retry the check-once case with a bounded wait first.
    if (wait == 0) {
      ASSERT_TRUE(client.WaitWritable(1000));
    }
    EXPECT_TRUE(client.WaitWritable(wait)) << wait;
  }
}

TEST(TcpClient, RefusedConnectionEndsTheWaitEarly) {
  InverterSimulator probe;
  ASSERT_TRUE(probe.Start());
  const std::string port = PortText(probe);
  probe.Stop();
  TcpClient client;
  const char* error = nullptr;
  // The pending error ends the wait, whatever its length.
  EXPECT_FALSE(client.Connect("127.0.0.1", port, -1, &error));
  EXPECT_STREQ(error, "Connection refused");
}

TEST(TcpClient, ReceiveTellsDataCloseAndTimeOutApart) {
  InverterOptions silent;
  silent.mode = InverterMode::kSilent;
  InverterSimulator quiet(silent);
  ASSERT_TRUE(quiet.Start());
  TcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(quiet), 1000));
  std::uint8_t buf[300];
  EXPECT_EQ(client.Receive(buf, sizeof buf, 0).status, RecvStatus::kTimeout);
  EXPECT_EQ(client.Receive(buf, sizeof buf, 100).status, RecvStatus::kTimeout);
  EXPECT_STREQ(client.last_error(), "Read timed out");
  client.Close();

  InverterOptions closing;
  closing.mode = InverterMode::kCloseAtOnce;
  InverterSimulator closer(closing);
  ASSERT_TRUE(closer.Start());
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(closer), 1000));
  const RecvResult r = client.Receive(buf, sizeof buf, 2000);
  EXPECT_TRUE(r.status == RecvStatus::kClosed || r.status == RecvStatus::kError);

  InverterSimulator normal;
  ASSERT_TRUE(normal.Start());
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(normal), 1000));
  const auto request = sim::ComposeRequest(normal.options().serial);
  ASSERT_TRUE(client.SendAll(request.data(), request.size(), 1000));
  std::size_t total = 0;
  for (;;) {
    const RecvResult part = client.Receive(buf + total, sizeof buf - total, 2000);
    if (part.status != RecvStatus::kData) break;
    total += part.bytes;
    if (total >= 99) break;
  }
  EXPECT_EQ(total, 99u);
  EXPECT_EQ(buf[0], 0x68);
}

// Names go to the system's resolver; every address it gives is tried, so a
// name that resolves to ::1 first still reaches a listener on 127.0.0.1.
TEST(TcpClient, ConnectsToAHostByName) {
  for (const char* name : {"localhost", TAMRIX_HOSTS_FILE_NAME, "127.0.0.1"}) {
    test::LoopbackListener listener;
    TcpClient client;
    const char* why = "";
    EXPECT_TRUE(client.ConnectToHost(name, listener.port_text(), 3000, &why)) << name << ": " << why;
    EXPECT_TRUE(listener.Accept(3000)) << name;
  }
}

TEST(TcpClient, ANameThatDoesNotResolveFailsWithinTheTimeOut) {
  for (const char* name : {"no-such-host.invalid", "bad name", "x;y", ""}) {
    TcpClient client;
    const char* why = "";
    const Deadline limit = Deadline::In(3000);
    EXPECT_FALSE(client.ConnectToHost(name, "3306", 2000, &why)) << name;
    EXPECT_FALSE(limit.expired()) << name;
    EXPECT_STRNE(why, "") << name;
  }
}

TEST(AntiFreeze, OnlyOneAtATime) {
  EXPECT_FALSE(AntiFreeze::Active());
  {
    AntiFreeze first;
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.idle_timeout_ms(), 250);
    AntiFreeze second;
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(AntiFreeze::Active());
  }
  EXPECT_FALSE(AntiFreeze::Active());
  AntiFreeze again;
  EXPECT_TRUE(again.held());
}

}  // namespace
}  // namespace tamrix::platform
