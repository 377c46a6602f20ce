// The inverter plug-ins through their real exports, against the simulated
// logger on 127.0.0.1, with host-owned arrays as the host program keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin/plugin.h"
#include "inverter/link.h"
#include "sim/inverter_simulator.h"
#include "core/platform/deadline.h"
#include "core/platform/tcp_client.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/plugins.h"

namespace {

using tamrix::host::BlockInstance;
using tamrix::host::Plugin;
using tamrix::sim::InverterMode;
using tamrix::sim::InverterOptions;
using tamrix::sim::InverterSimulator;

constexpr std::uint32_t kSerial = 602574901;
constexpr std::size_t kErr = 9, kCom = 10, kTxt = 22;

class InverterBlockTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool IsZolder() const { return std::string(GetParam()) == "Zolder"; }

  void SetUp() override {
    block_ = std::make_unique<BlockInstance>(tamrix::test::LoadedPlugin(GetParam()));
    const auto frame = tamrix::inverter::ComposeRequestFrame(kSerial);
    for (std::size_t i = 0; i < frame.size(); ++i) block_->SetUser(35 + i, frame[i]);
    block_->SetUser(34, kSerial);
    block_->SetUser(54, 1000);
    block_->SetUser(55, 1000);
    block_->SetInput(1, 5.0L);
  }

  // Points the block at a simulator started with `options`.
  InverterSimulator& StartSim(InverterOptions options = {}) {
    options.serial = kSerial;
    sim_ = std::make_unique<InverterSimulator>(options);
    EXPECT_TRUE(sim_->Start());
    SetAddress(127, 0, 0, 1, sim_->port());
    return *sim_;
  }

  void SetAddress(int a, int b, int c, int d, int port) {
    block_->SetUser(28, a);
    block_->SetUser(29, b);
    block_->SetUser(30, c);
    block_->SetUser(31, d);
    block_->SetUser(32, port);
  }

  // A run start and a full clock period ending in a falling edge.
  void StartAndPoll() {
    block_->SimStart();
    Poll();
  }
  void Poll() {
    Clock(5.0L);
    Clock(0.0L);
  }
  void Clock(long double level) {
    block_->SetInput(0, level);
    block_->Step();
  }
  // The message of the last poll shows at the next step with the clock high.
  std::string ShownStatus() {
    Clock(5.0L);
    return block_->Text(kTxt);
  }
  int Status() const { return static_cast<int>(block_->User(56)); }

  std::unique_ptr<BlockInstance> block_;
  std::unique_ptr<InverterSimulator> sim_;
};

TEST_P(InverterBlockTest, PinsAsTheHostSeesThem) {
  EXPECT_EQ(block_->inputs(), 11u);
  EXPECT_EQ(block_->outputs(), 24u);
  const char* in[] = {"Clk", "Time", "$GID", "$Tbl", "$Serv", "$Port",
                      "$Ip", "$Pwd", "$Usr", "$Int", "$Loc"};
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(block_->input_name(i), in[i]);
  const char* out[] = {"Err",  "Com",  "$Id",  "$Tmp",  "$Etdy", "$PAC", "$VAC", "$IAC",
                       "$VPV", "$IPV", "$S/N", "$Etot", "$UpT",  "$Txt", "$Loc"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(block_->output_name(i), "nc");
  for (std::size_t i = 9; i < 24; ++i) EXPECT_EQ(block_->output_name(i), out[i - 9]);
}

TEST_P(InverterBlockTest, FallingEdgePollsAndFillsTheTextOutputs) {
  InverterOptions options;
  options.values.serial_text = "NLDN012345CS4321";
  options.values.temperature = 43.1;
  options.values.pv_voltage = 187.3;
  options.values.pv_current = 8.1;
  options.values.ac_voltage = 239.6;
  options.values.ac_current = 10.8;
  options.values.ac_power = 2615;
  options.values.energy_today = 7.4;
  options.values.energy_total = 65432.1;
  options.values.running_hours = 5432.1;
  options.payload_length = 125;
  InverterSimulator& sim = StartSim(options);
  block_->SetText(10, "Zolder oost");
  StartAndPoll();
  EXPECT_EQ(sim.requests(), 1);
  EXPECT_EQ(sim.bad_requests(), 0);
  const struct {
    std::size_t slot;
    const char* text;
  } expected[] = {{11, "602574901"}, {12, "43.1"},   {13, "7.4"},
                  {14, "2615"},      {15, "239.6"},  {16, "10.8"},
                  {17, "187.3"},     {18, "8.1"},    {19, "NLDN012345CS4321"},
                  {20, "65432.1"},   {21, "5432.1"}, {23, "Zolder oost"}};
  for (const auto& e : expected) EXPECT_EQ(block_->Text(e.slot), e.text) << e.slot;
  if (IsZolder()) {
    EXPECT_EQ(Status(), 0);
  }
  EXPECT_EQ(block_->Output(kErr), 0.0L);
  EXPECT_EQ(ShownStatus(), IsZolder() ? "--" : "");
}

TEST_P(InverterBlockTest, ClockAndEnableDecideWhenToPoll) {
  InverterSimulator& sim = StartSim();
  block_->SimStart();
  Clock(0.0L);
  Clock(5.0L);  // rising: no poll, "Com" high
  EXPECT_EQ(block_->Output(kCom), 5.0L);
  EXPECT_EQ(sim.connections(), 0);
  Clock(0.0L);  // falling with enable: one poll, "Com" low in the same step
  EXPECT_EQ(sim.requests(), 1);
  EXPECT_EQ(block_->Output(kCom), 0.0L);
  Clock(0.0L);  // staying low: nothing
  EXPECT_EQ(sim.requests(), 1);

  Clock(5.0L);
  block_->SetInput(1, 0.0L);
  Clock(0.0L);  // falling without enable: no poll
  EXPECT_EQ(sim.requests(), 1);
  EXPECT_EQ(block_->Output(kCom), 0.0L);

  block_->SetInput(1, 5.0L);
  Clock(5.0L);
  block_->SetText(kTxt, "before");
  Clock(2.5L);  // exactly 2.5 is low for the edge, and neither raises nor lowers "Com"
  EXPECT_EQ(sim.requests(), 2);
  EXPECT_EQ(block_->Output(kCom), 5.0L);
  EXPECT_EQ(block_->Text(kTxt), "before");  // no "--" for 2.5
}

TEST_P(InverterBlockTest, LastClockOfAPreviousRunCountsForTheFirstStep) {
  InverterSimulator& sim = StartSim();
  block_->SimStart();
  Clock(5.0L);
  block_->SimStop();
  block_->SimStart();
  Clock(0.0L);
  EXPECT_EQ(sim.requests(), 1);
}

struct Outcome {
  const char* what;
  InverterMode mode;
  int delay_ms;
  int freeze_ms;
  bool decoded;
  const char* message;  // shown at the next step with the clock high
};

TEST_P(InverterBlockTest, EachWayAnExchangeCanEnd) {
  const Outcome outcomes[] = {
      {"normal", InverterMode::kNormal, 0, 1000, true, ""},
      {"in pieces", InverterMode::kPieces, 0, 1000, true, ""},
      {"late but within the wait", InverterMode::kLate, 100, 2000, true, ""},
      {"data then text frame", InverterMode::kDataThenText, 0, 1000, true, ""},
      {"data then padding", InverterMode::kDataThenPadding, 0, 1000, true, ""},
      {"silent", InverterMode::kSilent, 0, 300, false, "*** Connection Timeout ***"},
      {"later than the wait", InverterMode::kLate, 1500, 300, false, "*** Connection Timeout ***"},
      {"text frame only", InverterMode::kTextOnly, 0, 1000, false, "*** Connection Failed ***"},
      {"closes at once", InverterMode::kCloseAtOnce, 0, 1000, false, "*** Connection Failed ***"},
      {"garbage", InverterMode::kGarbage, 0, 1000, false, "*** Connection Failed ***"},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.what);
    for (std::size_t slot = 12; slot <= 21; ++slot) block_->SetText(slot, "old");
    block_->SetOutput(kErr, 0.0L);
    InverterOptions options;
    options.mode = o.mode;
    options.delay_ms = o.delay_ms;
    StartSim(options);
    block_->SetUser(55, o.freeze_ms);
    StartAndPoll();
    EXPECT_EQ(block_->Text(12), o.decoded ? "23.4" : "old");
    EXPECT_EQ(block_->Text(19), o.decoded ? "NLDN202013212035" : "old");
    EXPECT_EQ(block_->Text(21), o.decoded ? "3094" : "old");
    if (o.decoded) {
      EXPECT_EQ(block_->Output(kErr), 0.0L);
    } else {
      EXPECT_EQ(ShownStatus(), o.message);
      EXPECT_EQ(block_->Output(kErr), 5.0L);
    }
    sim_->Stop();
  }
}

TEST_P(InverterBlockTest, FreezeTimeOutBelowTheIdleTimeOutSendsNothing) {
  for (const int freeze : {0, 249}) {
    InverterSimulator& sim = StartSim();
    block_->SetUser(55, freeze);
    StartAndPoll();
    sim.Stop();
    EXPECT_EQ(sim.connections(), 1) << freeze;
    EXPECT_EQ(sim.requests(), 0) << freeze;
    if (IsZolder()) {
      EXPECT_EQ(Status(), 4);
    }
    EXPECT_EQ(ShownStatus(), "*** Connection Timeout ***");
  }
  InverterSimulator& sim = StartSim();
  block_->SetUser(55, 250);  // exactly the idle time-out passes
  StartAndPoll();
  EXPECT_EQ(sim.requests(), 1);
  EXPECT_EQ(block_->Text(12), "23.4");
}

TEST_P(InverterBlockTest, ConnectTimeOutZeroStillFindsAnEstablishedConnection) {
  InverterSimulator& sim = StartSim();
  block_->SetUser(54, 0);
  StartAndPoll();
  // A loopback connect completes at once; a wait of 0 checks once and finds it.
  EXPECT_EQ(sim.requests(), 1);
}

// A negative connect time-out would mean "no limit": against an address that
// swallows connection attempts one step would block until the system gives up.
// It is bounded like 0: the connection is checked once.
TEST_P(InverterBlockTest, NegativeConnectTimeOutIsBoundedLikeZero) {
  // A listener that never accepts, its queue filled: later attempts stay pending.
  tamrix::test::LoopbackListener swallower;
  std::vector<std::unique_ptr<tamrix::platform::TcpClient>> fillers;
  for (int i = 0; i < 64; ++i) {
    fillers.push_back(std::make_unique<tamrix::platform::TcpClient>());
    fillers.back()->StartConnect("127.0.0.1", swallower.port_text());
  }
  SetAddress(127, 0, 0, 1, std::stoi(swallower.port_text()));
  block_->SetUser(54, -1);
  const tamrix::platform::Deadline limit = tamrix::platform::Deadline::In(5000);
  StartAndPoll();
  EXPECT_FALSE(limit.expired());
  EXPECT_EQ(ShownStatus(), "*** Connection Failed ***");
}

// What a careless or hostile host may hand over ends in order: texts of 10 KB
// with quotes, backslashes and 0xFF bytes on every text input (log on), and
// NaN, infinities and huge numbers in every setting.
TEST_P(InverterBlockTest, HostileTextsAndSettingsEndInOrder) {
  StartSim();
  std::string hostile;
  while (hostile.size() < 10240) hostile += "'\"\\;--\xFF\xFE";
  std::vector<std::vector<char>> texts;
  for (std::size_t slot = 2; slot <= 10; ++slot) {
    texts.emplace_back(hostile.begin(), hostile.end());
    texts.back().resize(16384, '\0');  // the host's buffer: larger than the block writes
    block_->text_slots()[slot] = texts.back().data();
  }
  block_->SetUser(53, 1.0L);
  StartAndPoll();
  EXPECT_EQ(block_->Text(12), "23.4");  // the reading itself is shown
  EXPECT_EQ(ShownStatus(), "*** No SQL dataBase Online ***");
  for (const auto& t : texts) EXPECT_EQ(t.back(), '\0');  // nothing written past its end
  block_->SetUser(53, 0.0L);

  const long double odd[] = {std::numeric_limits<long double>::quiet_NaN(),
                             std::numeric_limits<long double>::infinity(),
                             -std::numeric_limits<long double>::infinity(), 1e4000L, -1e300L};
  for (const std::size_t element : {28u, 29u, 30u, 31u, 32u, 34u, 35u, 50u, 53u, 54u, 55u, 56u, 57u}) {
    for (const long double v : odd) {
      StartSim();
      block_->SetUser(element, v);
      const auto start = std::chrono::steady_clock::now();
      StartAndPoll();
      const std::string shown = ShownStatus();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << element;
      EXPECT_TRUE(shown.empty() || shown.front() == '*' || shown == "--") << element << ": " << shown;
      block_->SetUser(element, 0.0L);
    }
  }
}

TEST_P(InverterBlockTest, NoListenerOrBadAddressFails) {
  // Take a free port and close it again, so nothing listens there.
  InverterSimulator& sim = StartSim();
  const int port = sim.port();
  sim.Stop();
  SetAddress(127, 0, 0, 1, port);
  StartAndPoll();
  EXPECT_EQ(ShownStatus(), "*** Connection Failed ***");
  SetAddress(127, 0, 0, 256, port);  // an octet above 255 gives no address
  StartAndPoll();
  if (IsZolder()) {
    EXPECT_EQ(Status(), 7);
  }
  EXPECT_EQ(ShownStatus(), "*** Connection Failed ***");
}

TEST_P(InverterBlockTest, NewBlockEndsInAddressNotDefined) {
  BlockInstance fresh(tamrix::test::LoadedPlugin(GetParam()));
  fresh.SetInput(1, 5.0L);
  fresh.SimStart();
  fresh.SetInput(0, 5.0L);
  fresh.Step();
  fresh.SetInput(0, 0.0L);
  fresh.Step();
  EXPECT_EQ(fresh.Text(11), "0");
  fresh.SetInput(0, 5.0L);
  fresh.Step();
  EXPECT_EQ(fresh.Text(kTxt), "*** IP and/or Port not defined ***");
  // Only Loods raises "Err" for a missing address.
  EXPECT_EQ(fresh.Output(kErr), IsZolder() ? 0.0L : 5.0L);
  if (IsZolder()) {
    EXPECT_EQ(fresh.User(56), 3.0L);
  }
}

TEST_P(InverterBlockTest, SettingsReadAtTheFirstStepOfARun) {
  const struct {
    const char* interval;
    const char* after;
  } cases[] = {{"", "24"}, {"0", "24"}, {"00", "00"}, {"15", "15"}};
  for (const auto& c : cases) {
    block_->SetText(3, "PV");
    block_->SetText(9, c.interval);
    block_->SimStart();
    Clock(0.0L);
    EXPECT_EQ(block_->Text(9), c.after) << c.interval;
    EXPECT_EQ(block_->Text(3), "PV_" + std::to_string(tamrix::test::CurrentYear()));
    Clock(0.0L);  // read once per run: no second suffix
    EXPECT_EQ(block_->Text(3), "PV_" + std::to_string(tamrix::test::CurrentYear()));
    if (IsZolder()) {
      EXPECT_EQ(block_->User(57), 2.0L);
    }
  }
}

TEST_P(InverterBlockTest, RequestByteOutOfRangeStopsTheStep) {
  InverterSimulator& sim = StartSim();
  block_->SimStart();
  Clock(5.0L);
  block_->SetUser(35, 255.5L);  // rounds to 256
  Clock(0.0L);
  EXPECT_EQ(sim.connections(), 0);
  EXPECT_EQ(block_->Text(kTxt), "*** Setting out of range: element 35 ***");
  EXPECT_EQ(block_->Output(kErr), 5.0L);
  EXPECT_EQ(block_->User(51), 5.0L);  // the clock was not stored
  block_->SetUser(35, 103.5L);        // halves to even: 104 = 0x68, the start byte
  Clock(0.0L);
  EXPECT_EQ(sim.requests(), 1);
  EXPECT_EQ(sim.bad_requests(), 0);
}

TEST_P(InverterBlockTest, TimeOutOutsideTheIntegerRangeStopsTheStep) {
  InverterSimulator& sim = StartSim();
  block_->SetUser(55, 4294967296.0L);
  block_->SimStart();
  Clock(5.0L);
  Clock(0.0L);
  EXPECT_EQ(sim.connections(), 0);
  EXPECT_EQ(block_->Text(kTxt), "*** Setting out of range: element 55 ***");
  EXPECT_EQ(block_->Output(kErr), 5.0L);
}

TEST_P(InverterBlockTest, MessagesAndErrAcrossPolls) {
  InverterSimulator& sim = StartSim();
  const int port = sim.port();
  sim.Stop();
  StartAndPoll();  // fails: nothing listens
  EXPECT_EQ(ShownStatus(), "*** Connection Failed ***");
  StartSim();
  Poll();  // succeeds; "Err" stays high for the rest of the run
  EXPECT_EQ(block_->Text(12), "23.4");
  EXPECT_EQ(block_->Output(kErr), 5.0L);
  if (IsZolder()) {
    EXPECT_EQ(block_->Text(kTxt), "--");  // the low clock cleared the message
    block_->SimStart();
    EXPECT_EQ(block_->Output(kErr), 0.0L);
  } else {
    EXPECT_EQ(ShownStatus(), "*** Connection Failed ***");  // Loods keeps the last message
    block_->SimStart();
    EXPECT_EQ(block_->Output(kErr), 5.0L);
  }
  (void)port;
}

INSTANTIATE_TEST_SUITE_P(Builds, InverterBlockTest, ::testing::Values("Zolder", "Loods"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
