// The TCP client's deadlines and the anti-freeze, against real loopback peers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/platform/deadline.h"
#include "core/platform/message_pump.h"
#include "core/platform/random.h"
#include "core/platform/tcp_client.h"
#include "core/platform/tcp_listener.h"
#include "sim/inverter_simulator.h"
#include "tests/support/loopback_listener.h"

namespace tamrix::platform {
namespace {

using sim::InverterMode;
using sim::InverterOptions;
using sim::InverterSimulator;

std::string PortText(const InverterSimulator& s) {
  return std::to_string(s.port());
}

// Every malformed form has its own case: too few or too many parts, a part above 255, a trailing
// space, letters, an empty part, four digits even where the value is 4, a sign, and another
// separator.
TEST(Address, DottedQuadsAndPortsAreParsedStrictly) {
  // Only the first and last bytes are checked; they show the parts land in order in a.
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
  // A port must be plain digits from 1 to 65535: zero, one past the 16-bit range, a trailing
  // letter, a sign, a leading space and six digits are each refused.
  for (const char* bad : {"", "0", "65536", "12a", "-1", " 80", "123456"}) {
    EXPECT_FALSE(ParsePort(bad, p)) << bad;
  }
}

// A default client has no socket, and 999 is above 255, so StartConnect cannot make one. Each wait
// then fails at once, even the unbounded -1, which would otherwise block the test.
TEST(TcpClient, WithoutASocketNothingIsEverReady) {
  TcpClient client;
  EXPECT_FALSE(client.WaitWritable(0));
  EXPECT_FALSE(client.WaitWritable(50));
  EXPECT_FALSE(client.StartConnect("999.0.0.1", "80"));
  EXPECT_FALSE(client.WaitWritable(-1));               // no socket: no wait at all
  EXPECT_STREQ(client.last_error(), "Not connected");  // what only a client without a socket says
  std::uint8_t b[4];
  // With no socket, Receive reports kError, not kTimeout, even when the wait is zero.
  EXPECT_EQ(client.Receive(b, sizeof b, 0).status, RecvStatus::kError);
}

// One simulator serves a fresh client for each kind of wait: unbounded (-1), check once (0) and
// bounded (1000 ms).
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
  // Starting and then stopping a simulator gives a loopback port with nothing listening on it, so
  // a connection there is refused.
  InverterSimulator probe;
  ASSERT_TRUE(probe.Start());
  const std::string port = PortText(probe);
  probe.Stop();
  TcpClient client;
  // The pending error ends the wait, whatever its length.
  const ConnectResult r = client.Connect("127.0.0.1", port, -1);
  // The refusal is given both in the result and in last_error, with the same text.
  EXPECT_EQ(r.status, ConnectStatus::kFailed);
  EXPECT_STREQ(r.failure, "Connection refused");
  EXPECT_STREQ(client.last_error(), "Connection refused");
}

// One client object meets three peers in turn: one that never answers, one that hangs up at once,
// and one that replies normally.
TEST(TcpClient, ReceiveTellsDataCloseAndTimeOutApart) {
  InverterOptions silent;
  silent.mode = InverterMode::kSilent;
  InverterSimulator quiet(silent);
  ASSERT_TRUE(quiet.Start());
  TcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(quiet), 1000).connected());
  std::uint8_t buf[300];
  // The silent peer never sends, so both the single check and the 100 ms wait time out.
  EXPECT_EQ(client.Receive(buf, sizeof buf, 0).status, RecvStatus::kTimeout);
  EXPECT_EQ(client.Receive(buf, sizeof buf, 100).status, RecvStatus::kTimeout);
  EXPECT_STREQ(client.last_error(), "Read timed out");
  client.Close();

  InverterOptions closing;
  closing.mode = InverterMode::kCloseAtOnce;
  InverterSimulator closer(closing);
  ASSERT_TRUE(closer.Start());
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(closer), 1000).connected());
  // A peer that closes at once may show up as an orderly close or as a reset, so either result
  // passes.
  const RecvResult r = client.Receive(buf, sizeof buf, 2000);
  EXPECT_TRUE(r.status == RecvStatus::kClosed || r.status == RecvStatus::kError);

  InverterSimulator normal;
  ASSERT_TRUE(normal.Start());
  ASSERT_TRUE(client.Connect("127.0.0.1", PortText(normal), 1000).connected());
  // The request is built from the simulator's own serial. The loop gathers partial reads until 99
  // bytes arrive or a read brings no data. A reply longer than 99 bytes would leave total above 99
  // and fail the check.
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
  // Each name, including a plain dotted quad, must connect within 3000 ms with an empty failure
  // text. Accept then confirms the listener really took the connection.
  for (const char* name : {"localhost", TAMRIX_HOSTS_FILE_NAME, "127.0.0.1"}) {
    test::LoopbackListener listener;
    TcpClient client;
    const ConnectResult r = client.ConnectToHost(name, listener.port_text(), 3000);
    EXPECT_EQ(r.status, ConnectStatus::kConnected) << name << ": " << r.failure;
    EXPECT_STREQ(r.failure, "") << name;
    EXPECT_TRUE(listener.Accept(3000)) << name;
  }
}

TEST(TcpClient, ANameThatDoesNotResolveFailsWithinTheTimeOut) {
  // The names cover a reserved domain that never resolves, a space, a semicolon and an empty name.
  for (const char* name : {"no-such-host.invalid", "bad name", "x;y", ""}) {
    TcpClient client;
    // The 3000 ms limit starts before the 2000 ms connect, so a resolver that ignored the time-out
    // would let the limit expire.
    const Deadline limit = Deadline::In(3000);
    const ConnectResult r = client.ConnectToHost(name, "3306", 2000);
    EXPECT_FALSE(r.connected()) << name;
    EXPECT_FALSE(limit.expired()) << name;
    EXPECT_STRNE(r.failure, "") << name;
  }
}

// The listening side's calls say what happened, in order: nothing yet, data,
// the peer's orderly close.
TEST(Server, WaitsAndReceivesSayWhatHappened) {
  // Port 0 asks for any free port, and the listening result reports the port actually bound, so it
  // is never 0.
  const server::Listening l = server::Listen(0);
  ASSERT_NE(l.socket, server::kNoSocket) << l.failure;
  ASSERT_NE(l.port, 0);
  TcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(l.port), 3000).connected());
  const server::Handle peer = server::Accept(l.socket, Deadline::In(3000));
  ASSERT_NE(peer, server::kNoSocket);
  std::uint8_t buffer[8];
  // Nothing has been sent yet, so RecvSome returns kWouldBlock rather than waiting. A 20 ms
  // readable wait times out, while writability is ready at once.
  EXPECT_EQ(server::RecvSome(peer, buffer, sizeof buffer).status, IoStatus::kWouldBlock);
  EXPECT_EQ(server::WaitReadable(peer, Deadline::In(20)), WaitResult::kTimeout);
  EXPECT_EQ(server::WaitWritable(peer, Deadline::In(3000)), WaitResult::kReady);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(client.SendAll(hello, sizeof hello, 3000));
  EXPECT_EQ(server::WaitReadable(peer, Deadline::In(3000)), WaitResult::kReady);
  const IoResult got = server::RecvSome(peer, buffer, sizeof buffer);
  EXPECT_EQ(got.status, IoStatus::kMoved);
  EXPECT_EQ(got.bytes, 2u);
  // The client never reads this byte before it closes, which is why the close may arrive as a
  // reset.
  const IoResult sent = server::SendSome(peer, hello, 1);
  EXPECT_EQ(sent.status, IoStatus::kMoved);
  EXPECT_EQ(sent.bytes, 1u);
  client.Close();
  // After the client closes, the peer becomes readable, and RecvSome then reports the close or an
  // error.
  EXPECT_EQ(server::WaitReadable(peer, Deadline::In(3000)), WaitResult::kReady);
  const IoStatus after = server::RecvSome(peer, buffer, sizeof buffer).status;
  // Our unread byte may turn the close into a reset.
  EXPECT_TRUE(after == IoStatus::kClosed || after == IoStatus::kError);
  server::Close(peer);
  server::Close(l.socket);
}

// A second listener on a port that is taken says why there is none.
TEST(Server, ATakenPortGivesItsFailure) {
  const server::Listening first = server::Listen(0);
  ASSERT_NE(first.socket, server::kNoSocket);
  // Asking for the first listener's port again must fail, and the failure text names the loopback
  // address.
  const server::Listening second = server::Listen(first.port);
  EXPECT_EQ(second.socket, server::kNoSocket);
  EXPECT_STREQ(second.failure, "cannot bind 127.0.0.1 to that port");
  server::Close(first.socket);
}

TEST(OsRandom, GivesDifferentBytes) {
  // Both buffers start zeroed, so a call that succeeds but writes nothing leaves them equal and
  // fails the test. Two honest 32-byte draws almost never match.
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(OsRandom(a, sizeof a));
  ASSERT_TRUE(OsRandom(b, sizeof b));
  EXPECT_NE(std::string(a, a + sizeof a), std::string(b, b + sizeof b));
}

// Only the first live instance holds the anti-freeze, with a 250 ms idle time-out. A second one
// made meanwhile holds nothing and leaves Active true. Once both are gone, a new instance can hold
// it again.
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
