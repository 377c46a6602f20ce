// The real Tesmora plug-in, called through its exports with host-owned
// arrays, against the P1 bridge simulator on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/diagnostics.h"
#include "core/platform/message_pump.h"
#include "host/plugin/plugin.h"
#include "meter/block.h"
#include "sim/p1_bridge_simulator.h"
#include "tests/meter/p1_fixture.h"
#include "tests/support/plugins.h"

namespace tamrix::meter {
namespace {

using host::BlockInstance;
using host::Plugin;
using sim::P1BridgeSimulator;
using sim::P1Mode;
using sim::P1Options;

constexpr const char* kConnectedText = "--- Connected with P1-Port ---";

const Plugin& Tesmora() {
  return test::LoadedPlugin("Tesmora");
}

// A bridge simulator serving one telegram the way `mode` says.
std::unique_ptr<P1BridgeSimulator> StartBridge(P1Options options) {
  auto bridge = std::make_unique<P1BridgeSimulator>(std::move(options));
  if (const auto started = bridge->Start(0); !started) {
    throw std::runtime_error("simulator: " + started.failure);
  }
  return bridge;
}

P1Options Replay(const std::string& file, P1Mode mode = P1Mode::kNormal) {
  P1Options o;
  o.telegram = testing::ReadP1Fixture(file);
  o.mode = mode;
  return o;
}

// A port on which nothing listens: one the simulator had and gave back.
std::uint16_t ClosedPort() {
  auto bridge = StartBridge({});
  const std::uint16_t port = bridge->port();
  bridge->Stop();
  return port;
}

class MeterBlock : public ::testing::Test {
 protected:
  void SetUp() override { block_ = std::make_unique<BlockInstance>(Tesmora()); }

  void SetBridge(int a, int b, int c, int d, block::Wide port) {
    block_->SetUser(kElemIp1, a);
    block_->SetUser(kElemIp2, b);
    block_->SetUser(kElemIp3, c);
    block_->SetUser(kElemIp4, d);
    block_->SetUser(kElemPort, port);
  }
  void UseBridge(const P1BridgeSimulator& bridge) { SetBridge(127, 0, 0, 1, bridge.port()); }

  void StartRun(block::Wide read_ms = 1000, block::Wide connect_ms = 1000) {
    block_->SetUser(kElemReadTimeout, read_ms);
    block_->SetUser(kElemConnectTimeout, connect_ms);
    block_->SimStart();
  }
  void Clock(block::Wide value) {
    block_->SetInput(kInClock, value);
    block_->Step();
  }
  // One reading: a high step, then a falling edge.
  void Read() {
    Clock(5.0L);
    Clock(0.0L);
  }
  void ExpectStatus(block::Wide tme_out, block::Wide error, const std::string& message) {
    EXPECT_EQ(block_->Output(kOutTimeout), tme_out);
    EXPECT_EQ(block_->Output(kOutError), error);
    EXPECT_EQ(block_->Text(kSlotError), message);
  }

  std::unique_ptr<BlockInstance> block_;
};

TEST_F(MeterBlock, NamesItsPins) {
  const std::vector<std::string> inputs = {"/Clk", "$SID", "$Tbl", "$Serv", "$Port",
                                           "$Ip",  "$Pwd", "$Usr", "$Int"};
  const std::vector<std::string> outputs = {
      "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "nc",    "TmeOut",
      "Conn",  "$181",  "$182",  "$281",  "$282",  "$170",  "$270",  "$3270", "$5270",
      "$7270", "$3170", "$5170", "$7170", "$2170", "$4170", "$6170", "$2270", "$4270",
      "$6270", "$Tar",  "$LstM", "$Gas",  "Error", "$Error"};
  ASSERT_EQ(block_->inputs(), inputs.size());
  ASSERT_EQ(block_->outputs(), outputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(block_->input_name(i), inputs[i]);
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(block_->output_name(i), outputs[i]);
  EXPECT_EQ(Tesmora().InputPinName(9), "");
  EXPECT_EQ(Tesmora().OutputPinName(33), "");
  EXPECT_EQ(Tesmora().InputPinName(static_cast<std::uint8_t>(256 + 1)), "$SID");
}

// Configure now opens the setup dialog: that Cancel leaves the user values
// alone is checked where the dialog is driven (tests/core/ui).
TEST_F(MeterBlock, SimStopLeavesTheUserValuesAlone) {
  for (std::size_t e = 0; e < host::kUserElements; ++e) {
    block_->SetUser(e, static_cast<block::Wide>(e) + 0.25L);
  }
  const std::vector<std::uint8_t> before(block_->user_values(),
                                         block_->user_values() + host::kUserElements * 10);
  block_->SimStop();
  EXPECT_EQ(std::vector<std::uint8_t>(block_->user_values(),
                                      block_->user_values() + host::kUserElements * 10),
            before);
}

TEST_F(MeterBlock, FirstStepTakesSettingsAndWritesDefaults) {
  const std::string year = std::to_string(test::CurrentYear());
  struct Case {
    std::string sid, table, interval;
    std::string sid_after, table_after, interval_after;
  };
  const std::vector<Case> cases = {
      {"", "meter", "", "1", "meter_" + year, "24"},
      {"0", "p1", "0", "1", "p1_" + year, "0"},
      {"7", "", "15", "7", "_" + year, "15"},
  };
  for (const Case& c : cases) {
    block_->SetText(kSlotSensorId, c.sid);
    block_->SetText(kSlotTable, c.table);
    block_->SetText(kSlotInterval, c.interval);
    StartRun();
    Clock(0.0L);
    EXPECT_EQ(block_->Text(kSlotSensorId), c.sid_after);
    EXPECT_EQ(block_->Text(kSlotTable), c.table_after);
    EXPECT_EQ(block_->Text(kSlotInterval), c.interval_after);
    // Later steps of the run leave the pins alone.
    Clock(0.0L);
    EXPECT_EQ(block_->Text(kSlotTable), c.table_after);
  }
  // The next run appends the year again to what the pin then holds.
  StartRun();
  Clock(0.0L);
  EXPECT_EQ(block_->Text(kSlotTable), "_" + year + "_" + year);
}

TEST_F(MeterBlock, ReadsOnEveryFallingEdgeOnly) {
  auto bridge = StartBridge({});
  UseBridge(*bridge);
  StartRun();
  struct StepCase {
    block::Wide clock;
    block::Wide conn;
  };
  // Falling edges at 5 -> 0 and 5 -> 2.5; 2.5 leaves "Conn" as it was.
  const std::vector<StepCase> steps = {{0.0L, 0.0L}, {5.0L, 5.0L}, {5.0L, 5.0L},
                                       {0.0L, 0.0L}, {0.0L, 0.0L}, {3.0L, 5.0L},
                                       {2.5L, 5.0L}, {2.5L, 5.0L}, {1.0L, 0.0L}};
  for (const StepCase& s : steps) {
    Clock(s.clock);
    EXPECT_EQ(block_->Output(kOutConn), s.conn) << "clock " << static_cast<double>(s.clock);
  }
  bridge->Stop();
  EXPECT_EQ(bridge->connections(), 2);
  ExpectStatus(0.0L, 0.0L, kConnectedText);
}

TEST_F(MeterBlock, FallingEdgeFillsTheSlotsFromTheBridge) {
  auto bridge = StartBridge({});  // the simulator's own DSMR 5 telegram
  UseBridge(*bridge);
  StartRun();
  Read();
  ExpectStatus(0.0L, 0.0L, kConnectedText);
  const std::map<std::size_t, std::string> expected = {
      {10, "000004,426"}, {11, "000002,399"}, {12, "000002,444"}, {13, "000000,000"},
      {14, "244"},        {15, "0"},          {16, "230,0"},      {17, "230,0"},
      {18, "229,0"},      {19, "000"},        {20, "001"},        {21, "002"},
      {22, "70"},         {23, "32"},         {24, "142"},        {25, "0"},
      {26, "0"},          {27, "0"},          {28, "0002"},       {29, "02-01-2017 19:20 W"}};
  for (const auto& [slot, text] : expected) EXPECT_EQ(block_->Text(slot), text) << slot;
  // DSMR 5 gas is not read: the slot keeps what it had.
  EXPECT_EQ(block_->Text(30), "");
}

TEST_F(MeterBlock, RealTelegramsDecodeTheSameWithCrLfAndLfAlone) {
  struct Case {
    const char* file;
    std::map<std::size_t, std::string> some;
  };
  const std::vector<Case> cases = {
      {"dsmr42.txt", {{10, "001581,123"}, {14, "2027"}, {23, "1247"}, {29, "13-11-2016 20:57 W"}}},
      {"dsmr30.txt", {{10, "12345,678"}, {14, "1190"}, {28, "0002"}, {30, "00001,001"}}},
  };
  for (const Case& c : cases) {
    for (const P1Mode mode : {P1Mode::kNormal, P1Mode::kLfOnly}) {
      SetUp();
      auto bridge = StartBridge(Replay(c.file, mode));
      UseBridge(*bridge);
      StartRun();
      Read();
      ExpectStatus(0.0L, 0.0L, kConnectedText);
      for (const auto& [slot, text] : c.some) EXPECT_EQ(block_->Text(slot), text) << c.file;
    }
  }
}

TEST_F(MeterBlock, TextWithoutHeaderIsNoTelegram) {
  for (const P1Mode mode : {P1Mode::kMidTelegram, P1Mode::kGarbage}) {
    SetUp();
    block_->SetText(10, "old");
    auto bridge = StartBridge(Replay("dsmr50.txt", mode));
    UseBridge(*bridge);
    StartRun();
    Read();
    ExpectStatus(0.0L, 5.0L, "Geen Telegram ontvangen");
    EXPECT_EQ(block_->Text(10), "old");
  }
}

TEST_F(MeterBlock, ConnectFailuresRaiseTmeOut) {
  const block::Wide closed = ClosedPort();
  struct Case {
    int a, b, c, d;
    block::Wide port;
    std::string message;  // empty: only the prefix is fixed
  };
  const std::vector<Case> cases = {
      {127, 0, 0, 1, closed, ""},
      {0, 0, 0, 0, closed, ""},
      {127, 0, 0, 1, 0, "Exception Error: Invalid port number"},
      {127, 0, 0, 1, 70000, "Exception Error: Invalid port number"},
      {300, 0, 0, 1, closed, "Exception Error: Invalid IP address"},
      {127, 0, 0, 1, std::numeric_limits<block::Wide>::quiet_NaN(),
       "Exception Error: Invalid port number"},
  };
  for (const Case& c : cases) {
    block_->SetText(kSlotError, "old");
    SetBridge(c.a, c.b, c.c, c.d, c.port);
    StartRun();
    block_->SetOutput(kOutError, 5.0L);  // a reading starts by lowering it
    Read();
    EXPECT_EQ(block_->Output(kOutTimeout), 5.0L);
    EXPECT_EQ(block_->Output(kOutError), 0.0L);
    const std::string text = block_->Text(kSlotError);
    if (c.message.empty()) {
      EXPECT_EQ(text.rfind("Exception Error: ", 0), 0u) << text;
      EXPECT_GT(text.size(), std::string("Exception Error: ").size()) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
  }
}

TEST_F(MeterBlock, ReceiveFailuresRaiseErrorAndDecodeNothing) {
  std::string no_end_mark(20000, 'x');
  no_end_mark.insert(0, "/XMX5\r\n1-0:1.8.1(000001.000*kWh)\r\n");
  struct Case {
    P1Options options;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({Replay("dsmr50.txt", P1Mode::kSilent), "Connection Error: Read timed out"});
  cases.push_back({Replay("dsmr50.txt", P1Mode::kCloseBeforeEnd),
                   "Connection Error: Connection closed gracefully"});
  // Bytes keep coming, but never a "!": the receive stage ends after three read time-outs.
  cases.push_back({Replay("dsmr50.txt", P1Mode::kNeverEnd),
                   "Connection Error: No telegram end within 3000 ms"});
  P1Options flood;
  flood.telegram = no_end_mark;
  cases.push_back({flood, "Connection Error: No telegram end within 16384 bytes"});

  for (Case& c : cases) {
    SetUp();
    block_->SetText(10, "old");
    block_->SetText(29, "old");
    auto bridge = StartBridge(std::move(c.options));
    UseBridge(*bridge);
    StartRun(250, 0);  // both raised to 1000 ms
    block_->SetOutput(kOutTimeout, 5.0L);
    Read();
    ExpectStatus(0.0L, 5.0L, c.message);
    EXPECT_EQ(block_->Text(10), "old");
    EXPECT_EQ(block_->Text(29), "old");
    bridge->Stop();
    EXPECT_EQ(bridge->connections(), 1);
  }
}

TEST_F(MeterBlock, AMalformedPowerIsReportedNotInvented) {
  P1Options o;
  o.values.p170 = "0x.244";
  auto bridge = StartBridge(o);
  UseBridge(*bridge);
  block_->SetText(14, "old");
  StartRun();
  Read();
  ExpectStatus(0.0L, 5.0L, "Telegram Error: no number in line 1-0:1.7.0(0x.244*kW)");
  EXPECT_EQ(block_->Text(14), "old");
  EXPECT_EQ(block_->Text(10), "000004,426");
  // The next good telegram clears it.
  bridge = StartBridge({});
  UseBridge(*bridge);
  Read();
  ExpectStatus(0.0L, 0.0L, kConnectedText);
  EXPECT_EQ(block_->Text(14), "244");
}

// A DSMR 4/5 telegram carrying the CRC of `telegram` as sent, or its own.
std::string OneByteChanged(std::string telegram) {
  telegram[telegram.find("1-0:1.8.1") + 12] ^= 1;  // a digit of 1.8.1
  return telegram;
}

// Element 52 switches DSMR 4/5 gas and CRC on; off, the block reads as before.
// Also the unit as sent, and telegrams without a single value.
TEST_F(MeterBlock, TelegramsWithAndWithoutTheDsmr45Switch) {
  constexpr const char* kCrcMismatch = "Telegram Error: CRC mismatch";
  constexpr const char* kNoValues = "Telegram Error: no values in telegram";
  const std::string wh =
      "/XMX5\\WhMeter\r\n\r\n1-0:1.8.1(0004426*Wh)\r\n1-0:2.8.1(0000012*Wh)\r\n"
      "1-0:1.7.0(01193*W)\r\n1-0:21.7.0(0012.5*W)\r\n!\r\n";
  struct Case {
    const char* what;
    std::string telegram;
    P1Mode mode;
    block::Wide dsmr45;
    std::string message;                       // on "$Error"; "Error" 5 unless kConnectedText
    std::map<std::size_t, std::string> slots;  // "old" for a slot left alone
  };
  const std::vector<Case> cases = {
      {"DSMR 4 on",
       testing::ReadP1Fixture("dsmr42.txt"),
       P1Mode::kNormal,
       1.0L,
       kConnectedText,
       {{10, "001581,123"}, {14, "2027"}, {30, "00981,443"}}},
      {"DSMR 4 off",
       testing::ReadP1Fixture("dsmr42.txt"),
       P1Mode::kNormal,
       0.0L,
       kConnectedText,
       {{10, "001581,123"}, {14, "2027"}, {30, "old"}}},
      {"DSMR 5 on",
       testing::ReadP1Fixture("dsmr50.txt"),
       P1Mode::kNormal,
       1.0L,
       kConnectedText,
       {{10, "000004,426"}, {14, "244"}, {30, "00000,107"}}},
      {"DSMR 5 gas on channel 2, on",
       testing::ReadP1Fixture("dsmr50-gas-on-channel-2.txt"),
       P1Mode::kNormal,
       1.0L,
       kConnectedText,
       {{10, "002130,115"}, {30, "00246,138"}}},
      {"e-MUCS with a water meter, on",
       testing::ReadP1Fixture("belgium-emucs171.txt"),
       P1Mode::kNormal,
       1.0L,
       kConnectedText,
       {{13, "000000,011"}, {30, "00112,384"}}},
      {"DSMR 5 off",
       testing::ReadP1Fixture("dsmr50.txt"),
       P1Mode::kNormal,
       0.0L,
       kConnectedText,
       {{10, "000004,426"}, {30, "old"}}},
      // Element 52 other than exactly 1.0 is off.
      {"DSMR 5 with 2.0",
       testing::ReadP1Fixture("dsmr50.txt"),
       P1Mode::kNormal,
       2.0L,
       kConnectedText,
       {{10, "000004,426"}, {30, "old"}}},
      // Without CRC: read up to the CR LF after "!", decoded as before.
      {"DSMR 2.2 on",
       testing::ReadP1Fixture("dsmr22.txt"),
       P1Mode::kNormal,
       1.0L,
       kConnectedText,
       {{10, "00001,001"}, {14, "1010"}, {30, "00001,001"}}},
      {"one byte changed, on",
       OneByteChanged(testing::ReadP1Fixture("dsmr50.txt")),
       P1Mode::kNormal,
       1.0L,
       kCrcMismatch,
       {{10, "old"}, {14, "old"}, {30, "old"}}},
      {"one byte changed, off",
       OneByteChanged(testing::ReadP1Fixture("dsmr50.txt")),
       P1Mode::kNormal,
       0.0L,
       kConnectedText,
       {{10, "001004,426"}, {30, "old"}}},
      // A bridge that drops the CR: the meter's CRC cannot match.
      {"LF alone, on",
       testing::ReadP1Fixture("dsmr50.txt"),
       P1Mode::kLfOnly,
       1.0L,
       kCrcMismatch,
       {{10, "old"}, {30, "old"}}},
      {"LF alone, off",
       testing::ReadP1Fixture("dsmr50.txt"),
       P1Mode::kLfOnly,
       0.0L,
       kConnectedText,
       {{10, "000004,426"}, {30, "old"}}},
      {"Wh and W",
       wh,
       P1Mode::kNormal,
       0.0L,
       kConnectedText,
       {{10, "4,426"}, {12, "0,012"}, {14, "1193"}, {22, "12,5"}, {11, "old"}}},
      {"no values",
       "/XMX5\r\njunk) (x\r\n!\r\n",
       P1Mode::kNormal,
       0.0L,
       kNoValues,
       {{10, "old"}, {30, "old"}}},
      {"header alone, on", "/\r\n!\r\n", P1Mode::kNormal, 1.0L, kNoValues, {{10, "old"}}},
      {"CR-only line ends",
       "/XMX5\r1-0:1.8.1(000004.426*kWh)\r!\r",
       P1Mode::kNormal,
       0.0L,
       kNoValues,
       {{10, "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const auto& [slot, text] : c.slots) block_->SetText(slot, "old");
    P1Options o;
    o.telegram = c.telegram;
    o.mode = c.mode;
    auto bridge = StartBridge(std::move(o));
    UseBridge(*bridge);
    block_->SetUser(kElemDsmr45, c.dsmr45);
    StartRun();
    Read();
    ExpectStatus(0.0L, c.message == kConnectedText ? 0.0L : 5.0L, c.message);
    for (const auto& [slot, text] : c.slots) EXPECT_EQ(block_->Text(slot), text) << slot;
    bridge->Stop();
    EXPECT_EQ(bridge->connections(), 1);
  }
}

// Names the diagnostics file in the process's environment, where the plug-in
// looks for it; "" for none.
void SetDiagnosticsFile(const std::string& path) {
#ifdef _WIN32
  ::_putenv_s(platform::kDiagnosticsVariable, path.c_str());
#else
  if (path.empty()) {
    ::unsetenv(platform::kDiagnosticsVariable);
  } else {
    ::setenv(platform::kDiagnosticsVariable, path.c_str(), 1);
  }
#endif
}

// The diagnostics lines the plug-in writes while `body` runs, through the
// file that TAMRIX_DIAGNOSTICS names, without the time that starts each.
template <typename Body>
std::vector<std::string> DiagnosticLines(Body body) {
  const std::string path = ::testing::TempDir() + "meter_block_diagnostics.txt";
  std::remove(path.c_str());
  SetDiagnosticsFile(path);
  body();
  SetDiagnosticsFile("");
  std::vector<std::string> lines;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
      } else {
        lines.emplace_back(platform::WithoutStamp(line));
        line.clear();
      }
    }
    std::fclose(f);
  }
  std::remove(path.c_str());
  return lines;
}

std::size_t CountHints(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find("tick 'DSMR 4/5") != std::string::npos;
  return n;
}

// With the DSMR 4/5 box off, a telegram of version 4 or 5, or one with an
// M-Bus reading, gets one line saying that its gas and CRC need the box;
// older telegrams and the box on get none, whatever the line ends.
TEST_F(MeterBlock, HintsAtTheDsmr45BoxWhenTheTelegramNeedsIt) {
  const std::string dsmr50 = testing::ReadP1Fixture("dsmr50.txt");
  std::string no_gas = dsmr50;  // version 5 declared, its M-Bus reading dropped
  no_gas.erase(no_gas.find("0-1:24.2.1"),
               no_gas.find('\n', no_gas.find("0-1:24.2.1")) + 1 - no_gas.find("0-1:24.2.1"));
  std::string no_version = dsmr50;  // an M-Bus reading alone tells it too
  no_version.erase(
      no_version.find("1-3:0.2.8"),
      no_version.find('\n', no_version.find("1-3:0.2.8")) + 1 - no_version.find("1-3:0.2.8"));
  const std::string dsmr5 =
      "Tesmora [2]: the meter sends DSMR 5 telegrams: tick 'DSMR 4/5: gas and CRC' to read its "
      "gas and check its CRC";
  const std::string dsmr4 =
      "Tesmora [2]: the meter sends DSMR 4 telegrams: tick 'DSMR 4/5: gas and CRC' to read its "
      "gas and check its CRC";
  const std::string dsmr45 =
      "Tesmora [2]: the meter sends DSMR 4/5 telegrams: tick 'DSMR 4/5: gas and CRC' to read its "
      "gas and check its CRC";
  struct Case {
    const char* what;
    std::string telegram;
    block::Wide box;
    P1Mode line_ends;
    std::string hint;  // empty: no hint
  };
  const std::vector<Case> cases = {
      {"5.0, off, CR LF", dsmr50, 0.0L, P1Mode::kNormal, dsmr5},
      {"5.0, off, LF", dsmr50, 0.0L, P1Mode::kLfOnly, dsmr5},
      {"5.0, on, CR LF", dsmr50, 1.0L, P1Mode::kNormal, ""},
      {"5.0, on, LF (CRC mismatch, still no hint)", dsmr50, 1.0L, P1Mode::kLfOnly, ""},
      {"5.0 gas on channel 2, off", testing::ReadP1Fixture("dsmr50-gas-on-channel-2.txt"), 0.0L,
       P1Mode::kNormal, dsmr5},
      {"5.0 without gas, off", no_gas, 0.0L, P1Mode::kNormal, dsmr5},
      {"M-Bus reading without version, off", no_version, 0.0L, P1Mode::kNormal, dsmr45},
      {"4.2, off, CR LF", testing::ReadP1Fixture("dsmr42.txt"), 0.0L, P1Mode::kNormal, dsmr4},
      {"4.2, off, LF", testing::ReadP1Fixture("dsmr42.txt"), 0.0L, P1Mode::kLfOnly, dsmr4},
      {"4.2, on", testing::ReadP1Fixture("dsmr42.txt"), 1.0L, P1Mode::kNormal, ""},
      {"e-MUCS 5.02, off", testing::ReadP1Fixture("belgium-emucs171.txt"), 0.0L, P1Mode::kNormal,
       dsmr5},
      {"3.0, off, CR LF", testing::ReadP1Fixture("dsmr30.txt"), 0.0L, P1Mode::kNormal, ""},
      {"3.0, off, LF", testing::ReadP1Fixture("dsmr30.txt"), 0.0L, P1Mode::kLfOnly, ""},
      {"2.2, off (24.2.1 only inside brackets)", testing::ReadP1Fixture("dsmr22.txt"), 0.0L,
       P1Mode::kNormal, ""},
      {"2.2, on", testing::ReadP1Fixture("dsmr22.txt"), 1.0L, P1Mode::kNormal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    P1Options o;
    o.telegram = c.telegram;
    o.mode = c.line_ends;
    auto bridge = StartBridge(std::move(o));
    UseBridge(*bridge);
    block_->SetUser(kElemDsmr45, c.box);
    block_->SetUser(kElemInstance, 2);
    const auto lines = DiagnosticLines([&] {
      StartRun();
      Read();
      Read();  // a second reading of the run adds no second hint
    });
    EXPECT_EQ(CountHints(lines), c.hint.empty() ? 0u : 1u);
    if (!c.hint.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.hint), lines.end());
    }
    bridge->Stop();
  }
}

// One hint per block and run: two blocks of the module each give theirs, and
// a new run gives it again.
TEST_F(MeterBlock, GivesTheDsmr45HintOncePerBlockAndRun) {
  auto bridge = StartBridge(Replay("dsmr50.txt"));
  BlockInstance other(Tesmora());
  UseBridge(*bridge);
  block_->SetUser(kElemInstance, 2);
  for (const std::size_t e : {kElemIp1, kElemIp2, kElemIp3, kElemIp4, kElemPort})
    other.SetUser(e, block_->User(e));
  other.SetUser(kElemInstance, 3);
  const auto read_both = [&] {
    for (BlockInstance* b : {block_.get(), &other}) {
      b->SetInput(kInClock, 5.0L);
      b->Step();
      b->SetInput(kInClock, 0.0L);
      b->Step();
    }
  };
  const auto lines = DiagnosticLines([&] {
    StartRun();
    other.SimStart();
    read_both();
    read_both();
  });
  ASSERT_EQ(CountHints(lines), 2u);
  EXPECT_EQ(lines.size() >= 2 ? lines[0].substr(0, 12) + lines[1].substr(0, 12) : "",
            "Tesmora [2]:Tesmora [3]:");
  const auto again = DiagnosticLines([&] {
    StartRun();
    read_both();
  });
  // Only the block that started a new run hints again.
  ASSERT_EQ(CountHints(again), 1u);
  EXPECT_EQ(again.front().substr(0, 12), "Tesmora [2]:");
}

// What a careless or hostile host may hand over ends in order: texts of 10 KB
// with quotes, backslashes and 0xFF bytes on every text input, and NaN,
// infinities and huge numbers in every setting. (The log's own checks of such
// texts are the log's tests; its status would stick to the other tests here.)
TEST_F(MeterBlock, HostileTextsAndSettingsEndInOrder) {
  auto bridge = StartBridge(Replay("dsmr50.txt"));
  std::string hostile;
  while (hostile.size() < 10240) hostile += "'\"\\;--\xFF\xFE";
  std::vector<std::vector<char>> texts;
  for (std::size_t slot = kSlotSensorId; slot <= kSlotInterval; ++slot) {
    texts.emplace_back(hostile.begin(), hostile.end());
    texts.back().resize(16384, '\0');  // the host's buffer: larger than the block writes
    block_->text_slots()[slot] = texts.back().data();
  }
  UseBridge(*bridge);
  StartRun();
  Read();
  EXPECT_EQ(block_->Text(kSlotError), kConnectedText);
  EXPECT_NE(block_->Text(kFirstValueSlot), "");           // the reading is shown
  for (const auto& t : texts) EXPECT_EQ(t.back(), '\0');  // nothing written past its end

  const block::Wide odd[] = {std::numeric_limits<block::Wide>::quiet_NaN(),
                             std::numeric_limits<block::Wide>::infinity(),
                             -std::numeric_limits<block::Wide>::infinity(), 1e4000L, -1e300L};
  for (const std::size_t element :
       {kElemReadTimeout, kElemConnectTimeout, kElemIp1, kElemIp2, kElemIp3, kElemIp4, kElemPort,
        kElemLogSwitch, kElemDsmr45, kElemInstance}) {
    for (const block::Wide v : odd) {
      UseBridge(*bridge);
      block_->SetUser(kElemLogSwitch, 0.0L);
      block_->SetUser(element, v);
      const auto start = std::chrono::steady_clock::now();
      StartRun();
      Read();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << element;
      const block::Wide error = block_->Output(kOutError), tme_out = block_->Output(kOutTimeout);
      EXPECT_TRUE(error == 0.0L || error == 5.0L) << element;
      EXPECT_TRUE(tme_out == 0.0L || tme_out == 5.0L) << element;
    }
  }
}

TEST_F(MeterBlock, AnyInstanceNumberReads) {
  auto bridge = StartBridge({});
  UseBridge(*bridge);
  StartRun();
  for (const block::Wide n :
       {0.0L, 100.0L, 101.0L, -1.0L, 1e300L, std::numeric_limits<block::Wide>::quiet_NaN()}) {
    block_->SetUser(kElemInstance, n);
    block_->SetText(14, "");
    Read();
    ExpectStatus(0.0L, 0.0L, kConnectedText);
    EXPECT_EQ(block_->Text(14), "244") << static_cast<double>(n);
  }
}

// The module linked into this program, not the plug-in: a reading that finds
// the anti-freeze taken (a step re-entered through the message pump) does
// nothing but say so.
TEST(MeterReader, ReadingWithTheAntiFreezeTakenTouchesNothing) {
  auto bridge = StartBridge({});
  std::vector<std::uint8_t> outputs(33 * block::kExtendedSize, 0);
  std::vector<std::uint8_t> user(101 * block::kExtendedSize, 0);
  std::vector<std::array<char, block::kTextCapacity>> texts(33);
  std::vector<char*> slot_pointers;
  for (auto& t : texts) slot_pointers.push_back(t.data());
  block::ValueArray out(outputs.data()), usr(user.data());
  block::TextSlots slots(slot_pointers.data());
  usr.Set(kElemIp1, 127);
  usr.Set(kElemIp4, 1);
  usr.Set(kElemPort, bridge->port());
  out.Set(kOutTimeout, 5.0L);
  {
    platform::AntiFreeze held;
    ASSERT_TRUE(held.held());
    TakeReading(out, usr, slots);
  }
  EXPECT_EQ(out.Get(kOutTimeout), 0.0L);
  EXPECT_EQ(out.Get(kOutError), 5.0L);
  EXPECT_EQ(slots.Read(kSlotError), "P1 reading busy: another reading is still running");
  // With the anti-freeze free again the same reading works.
  TakeReading(out, usr, slots);
  EXPECT_EQ(out.Get(kOutError), 0.0L);
  EXPECT_EQ(slots.Read(14), "244");
  bridge->Stop();
  EXPECT_EQ(bridge->connections(), 1);
}

}  // namespace
}  // namespace tamrix::meter
