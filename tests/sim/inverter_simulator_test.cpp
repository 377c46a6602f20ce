/*
 * Tests the inverter simulator from the outside. Each test starts it on a port, connects a
 * TcpClient, sends a request frame written out here by hand, and checks the reply bytes, the
 * connection state and the simulator's counters after Stop. Frames are checked by layout: start
 * byte 0x68, a payload length byte at index 1, a kind byte at index 3, the serial twice low byte
 * first from index 4, a check byte that is the low byte of the sum of bytes 1 through length+11,
 * then end byte 0x16, for length+14 bytes in all. Readings are read back as big-endian integers at
 * fixed offsets, and built frames are held against captured fixture files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/tcp_client.h"
#include "sim/inverter_simulator.h"
#include "tests/sim/sim_test_support.h"

namespace tamrix::sim {
namespace {
using platform::RecvStatus;
using platform::TcpClient;
using testing::ConnectTo;
using testing::FixtureBytes;
using testing::ReceiveBytes;

// The request written out independently of the simulator's own composer.
Bytes Request(std::uint32_t serial) {
  Bytes r = {0x68, 0x02, 0x40, 0x30};
  for (int twice = 0; twice < 2; ++twice) {
    // Low byte first: 1234567890 is 0x499602D2 and goes out as D2 02 96 49.
    for (int shift = 0; shift < 32; shift += 8)
      r.push_back(static_cast<std::uint8_t>(serial >> shift));
  }
  r.push_back(0x01);
  r.push_back(0x00);
  unsigned sum = 0;
  // The check byte sums everything between the start byte and itself; for serial 0 that is
  // 0x02+0x40+0x30+0x01 = 0x73.
  for (std::size_t i = 1; i <= 13; ++i) sum += r[i];
  r.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  r.push_back(0x16);
  return r;
}

// Readings travel as big-endian 16-bit words; at() throws on a short frame instead of reading past
// it.
unsigned Word(const Bytes& f, std::size_t at) {
  return f.at(at) * 256u + f.at(at + 1);
}
std::uint32_t Long(const Bytes& f, std::size_t at) {
  return (std::uint32_t{f.at(at)} << 24) | (std::uint32_t{f.at(at + 1)} << 16) |
         (std::uint32_t{f.at(at + 2)} << 8) | f.at(at + 3);
}
// Unlike Long, the serial is stored low byte first, matching how Request writes it.
std::uint32_t SerialAt(const Bytes& f, std::size_t at) {
  return f.at(at) | (std::uint32_t{f.at(at + 1)} << 8) | (std::uint32_t{f.at(at + 2)} << 16) |
         (std::uint32_t{f.at(at + 3)} << 24);
}

InverterOptions OptionsWith(InverterMode mode, std::uint32_t serial = 602574901u) {
  InverterOptions o;
  o.mode = mode;
  o.serial = serial;
  return o;
}

// Checks start, length, control, serial twice, check byte and end byte of a frame.
void ExpectWellFormed(const Bytes& f, std::uint8_t kind, std::uint32_t serial) {
  // Asserted before any indexing, so a short reply fails the test instead of reading out of range.
  ASSERT_GE(f.size(), 14u);
  const std::size_t length = f[1];
  // A frame is its payload plus 14 framing bytes: a request of length 2 is 16 bytes, a reply of
  // length 85 is 99.
  ASSERT_EQ(f.size(), length + 14);
  EXPECT_EQ(f[0], 0x68);
  EXPECT_EQ(f[3], kind);
  EXPECT_EQ(SerialAt(f, 4), serial);
  EXPECT_EQ(SerialAt(f, 8), serial);
  unsigned sum = 0;
  // The same span Request sums when the length is 2, bytes 1 through 13.
  for (std::size_t i = 1; i <= length + 11; ++i) sum += f[i];
  EXPECT_EQ(f[length + 12], sum % 256);
  EXPECT_EQ(f[length + 13], 0x16);
}

TEST(InverterFrame, RequestMatchesKnownFrames) {
  struct Case {
    std::uint32_t serial;
    Bytes frame;
  };
  // For 1234567890 the summed bytes come to 985, and 985 mod 256 = 217 = 0xD9, the check byte
  // listed.
  const Case cases[] = {
      {1234567890u,
       {0x68, 0x02, 0x40, 0x30, 0xD2, 0x02, 0x96, 0x49, 0xD2, 0x02, 0x96, 0x49, 0x01, 0x00, 0xD9,
        0x16}},
      {0u, {0x68, 0x02, 0x40, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x73, 0x16}},
      {2147483647u,
       {0x68, 0x02, 0x40, 0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x6B,
        0x16}},
  };
  for (const Case& c : cases) {
    // Each composer is compared with the literal bytes, not with the other one.
    EXPECT_EQ(ComposeRequest(c.serial), c.frame) << c.serial;
    EXPECT_EQ(Request(c.serial), c.frame) << c.serial;
  }
}

// Built from the independently decoded readings, the frames equal the real captures byte for byte.
TEST(InverterFrame, BuildsTheRealCaptures) {
  // These readings make BuildDataFrame reproduce the 99-byte capture, payload length 85.
  InverterValues small;  // reply-99-no-firmware
  small.serial_text = "NLDN202013212035";
  small.temperature = 23.4;
  small.pv_voltage = 118.3;
  small.pv_current = 0.0;
  small.pv2_voltage = 0.0;
  small.pv2_current = 15.1;
  small.ac_current = 0.1;
  small.ac_voltage = 224.5;
  small.frequency = 50.02;
  small.ac_power = 0;
  small.energy_today = 7.21;
  small.energy_total = 12861.9;
  small.running_hours = 3094.0;

  InverterValues large;  // reply-139-with-firmware
  large.serial_text = "NLDN012345CS4321";
  large.temperature = 43.1;
  large.pv_voltage = 187.3;
  large.pv_current = 8.1;
  large.pv2_voltage = 188.9;
  large.pv2_current = 7.8;
  large.ac_current = 10.8;
  large.ac_voltage = 239.6;
  large.frequency = 50.06;
  large.ac_power = 2615;
  large.energy_today = 7.4;
  large.energy_total = 65432.1;
  large.running_hours = 5432.1;
  large.firmware_main = "NL1-V1.0-0077-4";
  large.firmware_slave = "V2.0-0024";

  struct Case {
    const char* file;
    Bytes built;
  };
  // The capture is a 31-byte text frame (17 text bytes plus 14) followed by 0xFF filler up to 99
  // bytes.
  Bytes padded = BuildTextFrame(0x5F71E4E8u, "DATA SEND IS OK\r\n", 0x41);
  padded.resize(99, 0xFF);
  const Case cases[] = {
      {"inverter/reply-99-no-firmware.bin", BuildDataFrame(0x23EA9035u, small, 85, 0x41)},
      {"inverter/reply-139-with-firmware.bin", BuildDataFrame(0x3ADE68B1u, large, 125, 0x41)},
      {"inverter/text-frame-no-inverter-data.bin",
       BuildTextFrame(0x1E103DDEu, "NO INVERTER DATA\r\n", 0x51)},
      {"inverter/text-frame-data-send-ok-padded.bin", padded},
  };
  // Whole fixtures are compared, so any change in scaling, padding or check byte shows here.
  for (const Case& c : cases) EXPECT_EQ(c.built, FixtureBytes(c.file)) << c.file;
}

TEST(InverterSimulator, AnswersTheRequestWithTheChosenValues) {
  struct Case {
    std::uint32_t serial;
    std::size_t length;
    std::uint8_t control;
    InverterValues values;
    // Raw fields expected at their offsets.
    unsigned temp, vpv, ipv, iac, vac, pac, etoday;
    std::uint32_t etot, hours;
  };
  // a keeps the default readings, which must scale to the first case's raw fields, e.g. 23.4 to
  // 234 and 12861.9 to 128619.
  InverterValues a;
  InverterValues b;
  b.serial_text = "SHORT";
  b.temperature = 6552.6;  // the word 0xFFF6
  b.pv_voltage = 400.0;
  b.pv_current = 9.9;
  b.ac_current = 12.3;
  b.ac_voltage = 231.7;
  b.ac_power = 65535;
  // Energy today is scaled by 100, so 0.05 becomes 5; most other readings are scaled by 10, and
  // ac_power is written as given.
  b.energy_today = 0.05;
  b.energy_total = 429496729.5;  // the long 0xFFFFFFFF
  b.running_hours = 1.2;
  InverterValues c = b;
  c.serial_text = "ABCDEFGHIJKLMNOPQRST";  // cut to 16
  c.energy_total = 0;
  // Payload lengths 85, 125 and 169 give replies of 99, 139 and 183 bytes; the readings sit at the
  // same offsets in each, up to index 78.
  const Case cases[] = {
      {602574901u, 85, 0x41, a, 234, 1183, 0, 1, 2245, 0, 721, 128619u, 30940u},
      {987654321u, 125, 0x51, b, 65526, 4000, 99, 123, 2317, 65535, 5, 0xFFFFFFFFu, 12u},
      {7u, 169, 0x41, c, 65526, 4000, 99, 123, 2317, 65535, 5, 0u, 12u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    InverterOptions options;
    options.serial = k.serial;
    options.payload_length = k.length;
    options.control = k.control;
    options.values = k.values;
    InverterSimulator sim(options);
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    const Bytes request = Request(k.serial);
    ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
    const testing::Received got = ReceiveBytes(client, k.length + 14);
    const Bytes& f = got.bytes;
    ExpectWellFormed(f, 0xB0, k.serial);
    ASSERT_EQ(f.size(), k.length + 14);
    EXPECT_EQ(f[2], k.control);
    // The serial text fills bytes 15 to 30: shorter text ends at the first NUL, longer text is cut
    // to 16 characters, as case c's 20 letters show.
    const std::string text(f.begin() + 15, f.begin() + 31);
    EXPECT_EQ(text.substr(0, text.find('\0')), k.values.serial_text.substr(0, 16));
    EXPECT_EQ(Word(f, 31), k.temp);
    EXPECT_EQ(Word(f, 33), k.vpv);
    EXPECT_EQ(Word(f, 39), k.ipv);
    EXPECT_EQ(Word(f, 45), k.iac);
    EXPECT_EQ(Word(f, 51), k.vac);
    EXPECT_EQ(Word(f, 59), k.pac);
    EXPECT_EQ(Word(f, 69), k.etoday);
    EXPECT_EQ(Long(f, 71), k.etot);
    EXPECT_EQ(Long(f, 75), k.hours);
    client.Close();
    // Counters are read only after Stop, as CountsOnlyConnections relies on too; last_request
    // keeps the exact bytes received.
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1);
    EXPECT_EQ(sim.requests(), 1);
    EXPECT_EQ(sim.bad_requests(), 0);
    EXPECT_EQ(sim.last_request(), request);
  }
}

TEST(InverterSimulator, ClosesUnansweredOnAWrongRequest) {
  const std::uint32_t serial = 602574901u;
  // Each case spoils one byte of an otherwise valid request for the configured serial.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes r = Request(serial);
    r[at] = value;
    return r;
  };
  const Bytes cases[] = {
      Request(serial + 1),  // another logger's serial
      changed(14, 0x00),    // check byte
      changed(0, 0x67),     // start byte
      changed(15, 0x17),    // end byte
      Bytes(16, 0xFF),      // noise
  };
  for (const Bytes& request : cases) {
    InverterSimulator sim(OptionsWith(InverterMode::kNormal, serial));
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
    // One byte is asked for; getting none and a close, not a timeout, means the simulator hung up
    // without answering.
    const testing::Received got = ReceiveBytes(client, 1);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.last, RecvStatus::kClosed);
    sim.Stop();
    // A wrong request still counts as a request, and also as a bad one.
    EXPECT_EQ(sim.requests(), 1);
    EXPECT_EQ(sim.bad_requests(), 1);
    EXPECT_EQ(sim.last_request(), request);
  }
}

// Modes whose whole answer is known in advance.
TEST(InverterSimulator, AnswersEachModeWithItsBytes) {
  const Bytes replay = FixtureBytes("inverter/reply-139-with-firmware.bin");
  InverterSimulator reference;
  // Never started, this default simulator only builds the expected frames from the same defaults
  // each started one uses, apart from mode and replay.
  const Bytes data = reference.DataFrame();
  Bytes with_text = data;
  const Bytes ok_text = reference.TextFrame("DATA SEND IS OK\r\n");
  with_text.insert(with_text.end(), ok_text.begin(), ok_text.end());
  Bytes with_padding = data;
  // Padding mode follows the data frame with 40 bytes of 0xFF.
  with_padding.insert(with_padding.end(), 40, 0xFF);
  struct Case {
    InverterMode mode;
    Bytes expected;
  };
  const Case cases[] = {
      {InverterMode::kNormal, data},
      {InverterMode::kTextOnly, reference.TextFrame("NO INVERTER DATA\r\n")},
      {InverterMode::kDataThenText, with_text},
      {InverterMode::kDataThenPadding, with_padding},
      {InverterMode::kReplay, replay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    InverterOptions options;
    options.mode = c.mode;
    // Replay bytes are set for every mode, but only kReplay is expected to send them.
    options.replay = replay;
    InverterSimulator sim(options);
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    const Bytes request = Request(options.serial);
    // Twice on one connection: a logger serves until the client leaves.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
      // Reading exactly the expected length each round leaves no bytes over for the next round.
      EXPECT_EQ(ReceiveBytes(client, c.expected.size()).bytes, c.expected);
    }
    client.Close();
    sim.Stop();
    EXPECT_EQ(sim.requests(), 2);
    EXPECT_EQ(sim.connections(), 1);
  }
  const Bytes text = reference.TextFrame("NO INVERTER DATA\r\n");
  // A text frame's length byte is its text length: 18 characters plus 14 framing bytes give 32.
  ExpectWellFormed(text, 0xF0, reference.options().serial);
  EXPECT_EQ(text.size(), 32u);
}

TEST(InverterSimulator, SilentModeSendsNothingAndKeepsTheConnection) {
  InverterSimulator sim(OptionsWith(InverterMode::kSilent));
  ASSERT_TRUE(sim.Start());
  TcpClient client;
  ASSERT_TRUE(ConnectTo(client, sim.port()));
  const Bytes request = Request(sim.options().serial);
  ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
  // The 300 ms limit tells the two quiet outcomes apart: kTimeout means open and silent, kClosed
  // would mean hung up.
  const testing::Received got = ReceiveBytes(client, 1, 300);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_EQ(got.last, RecvStatus::kTimeout);  // still open: not closed, no byte
  client.Close();
  sim.Stop();
  EXPECT_EQ(sim.requests(), 1);
}

TEST(InverterSimulator, LateModeAnswersAfterTheDelay) {
  InverterOptions options;
  options.mode = InverterMode::kLate;
  options.delay_ms = 400;
  InverterSimulator sim(options);
  ASSERT_TRUE(sim.Start());
  TcpClient client;
  ASSERT_TRUE(ConnectTo(client, sim.port()));
  const Bytes request = Request(options.serial);
  ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
  // The simulator cannot answer within 100 ms of our send, as it waits 400 ms after receiving it.
  const testing::Received early = ReceiveBytes(client, 1, 100);
  EXPECT_EQ(early.last, RecvStatus::kTimeout);
  EXPECT_TRUE(early.bytes.empty());
  // The default data frame is 99 bytes and arrives whole once the delay has passed.
  EXPECT_EQ(ReceiveBytes(client, 99).bytes, sim.DataFrame());
}

TEST(InverterSimulator, PiecesModeSplitsTheFrame) {
  InverterOptions options;
  options.mode = InverterMode::kPieces;
  // Four pieces 50 ms apart spread the 139-byte frame (payload 125) over more than one receive
  // call.
  options.pieces = 4;
  options.piece_gap_ms = 50;
  options.payload_length = 125;
  InverterSimulator sim(options);
  ASSERT_TRUE(sim.Start());
  TcpClient client;
  ASSERT_TRUE(ConnectTo(client, sim.port()));
  const Bytes request = Request(options.serial);
  ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
  const testing::Received got = ReceiveBytes(client, 139);
  // receives counts the recv calls needed, so more than one shows the gaps reached the client.
  EXPECT_GT(got.receives, 1);
  EXPECT_EQ(got.bytes, sim.DataFrame());
}

TEST(InverterSimulator, CloseAndGarbageModesEndTheConnection) {
  struct Case {
    InverterMode mode;
    bool send_request;
    std::size_t bytes_expected;
    int requests;
  };
  // Close-at-once hangs up before any request, so none is counted; garbage answers the request
  // with 99 bytes not starting with 0x68, then hangs up.
  const Case cases[] = {
      {InverterMode::kCloseAtOnce, false, 0, 0},
      {InverterMode::kGarbage, true, 99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    InverterSimulator sim(OptionsWith(c.mode));
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    if (c.send_request) {
      const Bytes request = Request(sim.options().serial);
      ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
    }
    // Asks for more than either case sends, so the read ends only on the close.
    const testing::Received got = ReceiveBytes(client, 1000);
    EXPECT_EQ(got.last, RecvStatus::kClosed);
    ASSERT_EQ(got.bytes.size(), c.bytes_expected);
    if (!got.bytes.empty()) {
      EXPECT_NE(got.bytes[0], 0x68);
    }
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1);
    EXPECT_EQ(sim.requests(), c.requests);
  }
}

TEST(InverterSimulator, CountsOnlyConnectionsMade) {
  InverterSimulator sim;
  ASSERT_TRUE(sim.Start());
  const std::uint16_t port = sim.port();
  // After Start without a port, port() reports a nonzero bound port.
  EXPECT_NE(port, 0);
  // A second simulator cannot take a port in use.
  InverterSimulator other;
  // Start's result converts to false on failure and carries a non-empty failure text.
  const auto refused = other.Start(port);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.failure.empty());
  sim.Stop();
  EXPECT_EQ(sim.connections(), 0);
  EXPECT_EQ(sim.requests(), 0);
  EXPECT_TRUE(sim.last_request().empty());
  {
    // A connection the simulator never got to serve still counts once it stops.
    ASSERT_TRUE(sim.Start(port));
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    // Stopping right after the connect, before any request, still leaves the connection counted.
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1);
  }
}

// With a step, every answer carries its own energy total, on one connection
// and across connections, so that each reading is told apart.
TEST(InverterSimulator, CountsTheEnergyTotalPerAnswer) {
  InverterOptions options = OptionsWith(InverterMode::kNormal);
  options.values.energy_total = 500.0;
  options.energy_total_step = 0.1;
  InverterSimulator sim(options);
  // energy_total is scaled by 10, so 500.0 reads 5000; building a frame before Start uses no step,
  // as the first answer is also 5000.
  EXPECT_EQ(Long(sim.DataFrame(), 71), 5000u);
  ASSERT_TRUE(sim.Start());
  const Bytes request = Request(options.serial);
  std::vector<std::uint32_t> totals;
  for (int connection = 0; connection < 2; ++connection) {
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    for (int answer = 0; answer < 2; ++answer) {
      ASSERT_TRUE(client.SendAll(request.data(), request.size(), testing::kPatienceMs));
      const Bytes f = ReceiveBytes(client, kMinDataPayload + 14).bytes;
      ExpectWellFormed(f, 0xB0, options.serial);
      totals.push_back(Long(f, 71));
    }
  }
  sim.Stop();
  // A step of 0.1 is one raw unit per answer, and the count carries over from the first connection
  // to the second.
  EXPECT_EQ(totals, (std::vector<std::uint32_t>{5000u, 5001u, 5002u, 5003u}));
}

TEST(InverterSimulator, ParsesModeNames) {
  // In the order of InverterMode's values.
  const char* const names[] = {
      "normal", "silent",  "late",  "pieces", "text-only", "data-then-text", "data-then-padding",
      "close",  "garbage", "replay"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto mode = static_cast<InverterMode>(i);
    // Starting from a value other than the expected one means a parse that leaves the output
    // untouched cannot pass.
    InverterMode parsed =
        InverterMode::kReplay == mode ? InverterMode::kNormal : InverterMode::kReplay;
    EXPECT_TRUE(ParseInverterMode(names[i], parsed)) << names[i];
    EXPECT_EQ(parsed, mode) << names[i];
  }
  InverterMode unchanged = InverterMode::kLate;
  // Matching is case-sensitive, and a failed parse leaves the output as it was.
  EXPECT_FALSE(ParseInverterMode("Normal", unchanged));
  EXPECT_EQ(unchanged, InverterMode::kLate);
}

}  // namespace
}  // namespace tamrix::sim
