/*
 * Tests the P1 bridge simulator and its telegram helpers. Built telegrams are checked through
 * LinesByCode, which maps each OBIS code to its bracketed value text, and through TelegramCrcText,
 * which computes the CRC a telegram should carry. Streaming tests start the simulator with a short
 * period, connect one or more TcpClients, and read with ReceiveTelegrams until a given number of
 * '!' end marks and their line endings have arrived. Each misbehaving mode is checked against the
 * telegram built from default values, and the connection and telegram counters are read after
 * Stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/platform/tcp_client.h"
#include "sim/p1_bridge_simulator.h"
#include "tests/sim/sim_test_support.h"

namespace tamrix::sim {
namespace {
using platform::RecvStatus;
using platform::TcpClient;
using testing::ConnectTo;
using testing::Fixture;
using testing::Received;
using testing::ReceiveUntil;

// Used as period_ms in every streaming test below.
constexpr int kShortPeriodMs = 50;

// Lines of a telegram by OBIS code: the text between the code's "(" and the line end.
std::map<std::string, std::string> LinesByCode(const std::string& telegram) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < telegram.size()) {
    // Lines end in CR LF; a last line without one runs to the end of the text.
    std::size_t end = telegram.find("\r\n", at);
    if (end == std::string::npos) end = telegram.size();
    const std::string line = telegram.substr(at, end - at);
    const std::size_t paren = line.find('(');
    // The header, blank lines and the '!' line have no '(' and are skipped; a repeated code keeps
    // its last value.
    if (paren != std::string::npos) out[line.substr(0, paren)] = line.substr(paren);
    // Skips the two-byte CR LF; after the last line at passes the end and the loop stops.
    at = end + 2;
  }
  return out;
}

// Receives until `count` end marks "!" have arrived and, when `whole`, the line after the last.
Received ReceiveTelegrams(TcpClient& client, int count, bool whole = true) {
  return ReceiveUntil(client, [count, whole](const Bytes& b) {
    int seen = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Only '!' bytes are counted, and the count-th one ends the wait; with count 2 the first '!'
      // is passed over.
      if (b[i] != '!' || ++seen < count) continue;
      if (!whole) return true;
      // In whole mode a '\n' anywhere after that '!' is needed, so the CRC line has fully arrived.
      for (std::size_t j = i; j < b.size(); ++j) {
        if (b[j] == '\n') return true;
      }
      return false;
    }
    return false;
  });
}

TEST(P1Telegram, CrcOfRealTelegramsMatchesTheirOwn) {
  EXPECT_EQ(Crc16Arc("123456789"), 0xBB3D);  // the published check value of CRC-16/ARC
  const char* files[] = {"p1/dsmr42.txt", "p1/dsmr50.txt", "p1/belgium-emucs171.txt",
                         "p1/dsmr50-gas-on-channel-2.txt"};
  for (const char* file : files) {
    const std::string telegram = Fixture(file);
    // Each capture's own CRC is the four characters right after its first '!'.
    const std::size_t bang = telegram.find('!');
    ASSERT_NE(bang, std::string::npos) << file;
    EXPECT_EQ(TelegramCrcText(telegram), telegram.substr(bang + 1, 4)) << file;
  }
  // Without a '/' header or without a '!' end mark there is no CRC to give, and the result is
  // empty.
  EXPECT_EQ(TelegramCrcText("no header!"), "");
  EXPECT_EQ(TelegramCrcText("/no end"), "");
}

TEST(P1Telegram, BuildsTheChosenValuesForEachVersion) {
  struct Case {
    int version;
    bool crc;
    std::string gas_code;  // the line that carries the gas value
  };
  // Versions 50 and 42 carry a CRC, the version line, per-phase lines and a timestamped gas line;
  // 30 and 22 carry none of these and give gas in an older two-line form.
  const Case cases[] = {
      {50, true, "0-1:24.2.1"}, {42, true, "0-1:24.2.1"}, {30, false, ""}, {22, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    P1Values v;
    v.version = c.version;
    v.header = "ABC5\\2TEST-42";
    v.e181 = "001581.123";
    v.e182 = "001435.706";
    v.e281 = "000000.010";
    v.e282 = "000000.020";
    v.tariff = "0001";
    v.p170 = "02.027";
    v.p270 = "00.001";
    v.u32 = "231.1";
    v.u52 = "";  // left out
    v.i31 = "005";
    v.p21 = "00.170";
    v.p62 = "00.003";
    v.gas = "00981.443";
    const std::string t = BuildTelegram(v);
    // rfind at position 0 checks only the prefix: '/', the header, then a blank line.
    ASSERT_EQ(t.rfind("/ABC5\\2TEST-42\r\n\r\n", 0), 0u);
    const auto lines = LinesByCode(t);
    const std::map<std::string, std::string> expected_common = {
        {"1-0:1.8.1", "(001581.123*kWh)"}, {"1-0:1.8.2", "(001435.706*kWh)"},
        {"1-0:2.8.1", "(000000.010*kWh)"}, {"1-0:2.8.2", "(000000.020*kWh)"},
        {"0-0:96.14.0", "(0001)"},         {"1-0:1.7.0", "(02.027*kW)"},
        {"1-0:2.7.0", "(00.001*kW)"},
    };
    for (const auto& [code, value] : expected_common) {
      ASSERT_EQ(lines.count(code), 1u) << code;
      EXPECT_EQ(lines.at(code), value) << code;
    }
    const std::map<std::string, std::string> expected_modern = {
        {"1-0:32.7.0", "(231.1*V)"},      {"1-0:31.7.0", "(005*A)"},
        {"1-0:21.7.0", "(00.170*kW)"},    {"1-0:62.7.0", "(00.003*kW)"},
        {"0-0:1.0.0", "(170102192002W)"},
    };
    for (const auto& [code, value] : expected_modern) {
      if (c.crc) {
        ASSERT_EQ(lines.count(code), 1u) << code;
        EXPECT_EQ(lines.at(code), value) << code;
      } else {
        EXPECT_EQ(lines.count(code), 0u) << code;
      }
    }
    // An empty value leaves its line out entirely rather than writing empty brackets.
    EXPECT_EQ(lines.count("1-0:52.7.0"), 0u);
    const std::size_t bang = t.find('!');
    ASSERT_NE(bang, std::string::npos);
    if (c.crc) {
      EXPECT_EQ(lines.at("1-3:0.2.8"), "(" + std::to_string(c.version) + ")");
      EXPECT_EQ(lines.at(c.gas_code), "(170102161005W)(00981.443*m3)");
      // The telegram ends with '!', the four CRC characters and CR LF, with nothing after.
      EXPECT_EQ(t.substr(bang), "!" + TelegramCrcText(t) + "\r\n");
    } else {
      EXPECT_NE(t.find("(m3)\r\n(00981.443)\r\n!"), std::string::npos);
      // Older versions end on a bare '!' and CR LF.
      EXPECT_EQ(t.substr(bang), "!\r\n");
    }
  }
}

TEST(P1BridgeSimulator, StreamsTelegramsAtItsPace) {
  struct Case {
    const char* name;
    std::string telegram;  // empty: built from values
  };
  // An empty telegram makes the simulator build one from values; given text is sent unchanged, as
  // the check below shows.
  const Case cases[] = {
      {"built", ""}, {"dsmr50", Fixture("p1/dsmr50.txt")}, {"dsmr22", Fixture("p1/dsmr22.txt")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P1Options options;
    options.period_ms = kShortPeriodMs;
    options.telegram = c.telegram;
    P1BridgeSimulator sim(options);
    if (!c.telegram.empty()) {
      EXPECT_EQ(sim.telegram(), c.telegram);
    }
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    const Received got = ReceiveTelegrams(client, 2);
    ASSERT_EQ(got.last, RecvStatus::kData);
    // The first two telegrams must follow each other directly, with nothing before or between
    // them.
    EXPECT_EQ(got.text().substr(0, 2 * sim.telegram().size()), sim.telegram() + sim.telegram());
    client.Close();
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1);
    EXPECT_GE(sim.telegrams_sent(), 2);
  }
}

TEST(P1BridgeSimulator, MisbehavesAsAsked) {
  const std::string telegram = BuildTelegram(P1Values{});
  const std::size_t bang = telegram.find('!');
  struct Case {
    P1Mode mode;
    const char* name;
  };
  const Case cases[] = {{P1Mode::kMidTelegram, "mid"},      {P1Mode::kLfOnly, "lf"},
                        {P1Mode::kCloseBeforeEnd, "close"}, {P1Mode::kSilent, "silent"},
                        {P1Mode::kNeverEnd, "never-end"},   {P1Mode::kGarbage, "garbage"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P1Options options;
    options.period_ms = kShortPeriodMs;
    options.mode = c.mode;
    options.trickle_ms = 2;
    options.mid_offset = 0;
    P1BridgeSimulator sim(options);
    // With no telegram given, the simulator sends the one built from default P1Values.
    ASSERT_EQ(sim.telegram(), telegram);
    ASSERT_TRUE(sim.Start());
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    switch (c.mode) {
      case P1Mode::kMidTelegram: {
        // The rest of a telegram from its middle, then whole ones.
        const std::string text = ReceiveTelegrams(client, 2).text();
        // With mid_offset 0 the stream starts exactly halfway through the telegram.
        const std::string rest = telegram.substr(telegram.size() / 2);
        ASSERT_GE(text.size(), rest.size() + telegram.size());
        EXPECT_EQ(text.substr(0, rest.size()), rest);
        // No header may appear before the first end mark, so the first piece is only the tail.
        EXPECT_EQ(text.substr(0, text.find('!')).find('/'), std::string::npos);
        EXPECT_EQ(text.substr(rest.size(), telegram.size()), telegram);
        break;
      }
      case P1Mode::kLfOnly: {
        const std::string text = ReceiveTelegrams(client, 1).text();
        // Everything up to the line after '!' must equal the telegram with each CR LF turned into
        // LF.
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('!')) + 1), WithLfLineEnds(telegram));
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_NE(text.find("\n1-0:1.8.1(000004.426*kWh)\n"), std::string::npos);
        // The meter's CRC travels unchanged behind a bridge that drops the CR.
        EXPECT_EQ(text.substr(text.find('!'), 5), telegram.substr(bang, 5));
        break;
      }
      case P1Mode::kCloseBeforeEnd: {
        const Received got = ReceiveTelegrams(client, 1);
        EXPECT_EQ(got.last, RecvStatus::kClosed);
        // Everything before the '!' arrives, then the connection closes without the end mark.
        EXPECT_EQ(got.text(), telegram.substr(0, bang));
        break;
      }
      case P1Mode::kSilent: {
        const Received got = testing::ReceiveBytes(client, 1, 300);
        EXPECT_EQ(got.last, RecvStatus::kTimeout);
        EXPECT_TRUE(got.bytes.empty());
        break;
      }
      case P1Mode::kNeverEnd: {
        // Well past the telegram's length, still no end mark, and the bytes keep coming.
        const Received got = testing::ReceiveBytes(client, bang + 64);
        // kData as the last status means bytes were still arriving, not a close.
        ASSERT_EQ(got.last, RecvStatus::kData);
        EXPECT_EQ(got.text().substr(0, bang), telegram.substr(0, bang));
        EXPECT_EQ(got.text().find('!'), std::string::npos);
        break;
      }
      case P1Mode::kGarbage: {
        const Received got = ReceiveTelegrams(client, 2, false);
        ASSERT_EQ(got.last, RecvStatus::kData);
        const std::string text = got.text();
        EXPECT_EQ(text.find('/'), std::string::npos);
        // The garbage has no header, and its first '!' is at index telegram.size() - 1.
        EXPECT_EQ(text.find('!'), telegram.size() - 1);
        break;
      }
      // Not among the cases; listed so the switch names every mode.
      case P1Mode::kNormal:
        break;
    }
    client.Close();
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1);
  }
}

TEST(P1BridgeSimulator, ServesClientsSideBySide) {
  P1Options options;
  options.period_ms = kShortPeriodMs;
  options.telegram = Fixture("p1/dsmr42.txt");
  P1BridgeSimulator sim(options);
  ASSERT_TRUE(sim.Start());
  TcpClient first, second;
  ASSERT_TRUE(ConnectTo(first, sim.port()));
  ASSERT_TRUE(ConnectTo(second, sim.port()));
  // Both clients are connected before either reads, and each still gets a whole telegram first.
  for (TcpClient* client : {&first, &second}) {
    const std::string text = ReceiveTelegrams(*client, 1).text();
    EXPECT_EQ(text.substr(0, options.telegram.size()), options.telegram);
  }
  first.Close();
  second.Close();
  sim.Stop();
  EXPECT_EQ(sim.connections(), 2);
}

// With a step, every telegram sent carries its own tariff-1 counter, on one
// connection and across connections, so that each reading is told apart.
TEST(P1BridgeSimulator, CountsTheTariffOneCounterPerTelegram) {
  P1Options options;
  options.period_ms = kShortPeriodMs;
  options.values.e181 = "000100.000";
  // A step of 0.01 kWh adds 10 Wh per telegram, written with three decimals as 000100.010.
  options.e181_step = 0.01;
  P1BridgeSimulator sim(options);
  ASSERT_TRUE(sim.Start());
  std::vector<std::string> counters;
  for (int connection = 0; connection < 2; ++connection) {
    TcpClient client;
    ASSERT_TRUE(ConnectTo(client, sim.port()));
    const std::string text = ReceiveTelegrams(client, 2).text();
    client.Close();
    // Collects every tariff-1 counter in the text: at+10 skips the code and '(', and 10 characters
    // is the counter's fixed width.
    for (std::size_t at = 0; (at = text.find("1-0:1.8.1(", at)) != std::string::npos; ++at) {
      counters.push_back(text.substr(at + 10, 10));
    }
    // Each one still a whole telegram with its own right CRC.
    const std::size_t bang = text.find('!');
    ASSERT_NE(bang, std::string::npos);
    // Only the first telegram of each connection is checked, over its bytes up to and including
    // the '!'.
    EXPECT_EQ(text.substr(bang + 1, 4), TelegramCrcText(text.substr(0, bang + 1)));
  }
  sim.Stop();
  ASSERT_GE(counters.size(), 4u);
  EXPECT_EQ(counters[0], "000100.000");
  EXPECT_EQ(counters[1], "000100.010");
  // The second connection goes on from where the first stopped, 10 Wh a telegram.
  for (std::size_t i = 1; i < counters.size(); ++i) {
    // The difference is rounded in Wh so that decimal fractions are not compared as doubles.
    EXPECT_EQ(std::llround((std::stod(counters[i]) - std::stod(counters[i - 1])) * 1000), 10)
        << counters[i - 1] << " then " << counters[i];
  }
}

TEST(P1BridgeSimulator, ParsesModeNames) {
  const std::pair<const char*, P1Mode> cases[] = {
      {"normal", P1Mode::kNormal},      {"mid-telegram", P1Mode::kMidTelegram},
      {"silent", P1Mode::kSilent},      {"close-before-end", P1Mode::kCloseBeforeEnd},
      {"never-end", P1Mode::kNeverEnd}, {"lf-only", P1Mode::kLfOnly},
      {"garbage", P1Mode::kGarbage},
  };
  for (const auto& [name, mode] : cases) {
    // Starting from a value other than the expected one means a parse that leaves the output
    // untouched cannot pass.
    P1Mode parsed = mode == P1Mode::kGarbage ? P1Mode::kNormal : P1Mode::kGarbage;
    EXPECT_TRUE(ParseP1Mode(name, parsed)) << name;
    EXPECT_EQ(parsed, mode) << name;
  }
  P1Mode unchanged = P1Mode::kSilent;
  // Short forms are rejected: only the full name lf-only parses, and the output stays as it was.
  EXPECT_FALSE(ParseP1Mode("lf", unchanged));
  EXPECT_EQ(unchanged, P1Mode::kSilent);
}

}  // namespace
}  // namespace tamrix::sim
