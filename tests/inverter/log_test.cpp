// The inverter plug-ins with the log switched on: a poll of the simulated
// logger becomes a row in the throwaway MariaDB, through the real exports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "host/plugin/plugin.h"
#include "inverter/link.h"
#include "sim/inverter_simulator.h"
#include "tests/core/mysql/scripted_server.h"
#include "tests/support/mariadb_env.h"
#include "tests/support/plugins.h"

namespace {

using tamrix::host::BlockInstance;
using tamrix::host::Plugin;

constexpr std::uint32_t kSerial = 602574901;

class InverterLogTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    env_ = tamrix::test::LoadMariaDbEnv();
    ASSERT_TRUE(env_) << tamrix::test::kMariaDbMissing;
    tamrix::sim::InverterOptions options;
    options.serial = kSerial;
    sim_.emplace(options);
    ASSERT_TRUE(sim_->Start());
    block_ = std::make_unique<BlockInstance>(tamrix::test::LoadedPlugin(GetParam()));
    const auto frame = tamrix::inverter::ComposeRequestFrame(kSerial);
    for (std::size_t i = 0; i < frame.size(); ++i) block_->SetUser(35 + i, frame[i]);
    const int address[] = {127, 0, 0, 1};
    for (std::size_t i = 0; i < 4; ++i) block_->SetUser(28 + i, address[i]);
    block_->SetUser(32, sim_->port());
    block_->SetUser(34, kSerial);
    block_->SetUser(53, 1.0L);
    block_->SetUser(54, 1000);
    block_->SetUser(55, 1000);
    block_->SetInput(1, 5.0L);
    // A table name of this test and build of its own, so parallel runs stay apart.
    base_ = std::string("inv_") + GetParam() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : base_) {
      if (c == '/') c = '_';
    }
    table_ = base_ + "_" + std::to_string(tamrix::test::CurrentYear());
    SetConnection(env_->host, env_->port, env_->user, env_->password, env_->database);
    block_->SetText(2, "7");
    block_->SetText(3, base_);
    block_->SetText(9, "15");
    tamrix::test::SqlSession db(*env_);
    db.Exec("DROP TABLE IF EXISTS " + table_);
  }

  void SetConnection(const std::string& server, const std::string& port, const std::string& user,
                     const std::string& password, const std::string& database) {
    block_->SetText(4, database);
    block_->SetText(5, port);
    block_->SetText(6, server);
    block_->SetText(7, password);
    block_->SetText(8, user);
  }

  void RunOnePoll() {
    block_->SimStart();
    for (const long double clock : {5.0L, 0.0L, 5.0L}) {
      block_->SetInput(0, clock);
      block_->Step();
    }
  }

  std::optional<tamrix::test::MariaDbEnv> env_;
  std::optional<tamrix::sim::InverterSimulator> sim_;
  std::unique_ptr<BlockInstance> block_;
  std::string base_, table_;
};

TEST_P(InverterLogTest, APollBecomesARowInTheYearsTable) {
  RunOnePoll();
  EXPECT_EQ(block_->Text(3), table_);
  // No status message: the row was written (Zolder's low clock left its "--").
  EXPECT_EQ(block_->Text(22), std::string(GetParam()) == "Zolder" ? "--" : "");
  EXPECT_EQ(block_->Output(9), 0.0L);
  tamrix::test::SqlSession db(*env_);
  ASSERT_TRUE(db.ok()) << db.error();
  const auto rows = db.Rows(
      "SELECT SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM, DatumTijd IS NOT NULL FROM " +
      table_);
  ASSERT_EQ(rows.size(), 1u) << db.error();
  const char* expected[] = {"7.00", "23.40",  "7.21",     "118.30",  "0.00",
                            "0.00", "224.50", "12861.90", "3094.00", "1"};
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(rows[0][i].has_value()) << i;
    EXPECT_EQ(*rows[0][i], expected[i]) << i;
  }
  // A second poll in the same run appends to the same table.
  block_->SetInput(0, 0.0L);
  block_->Step();
  EXPECT_EQ(db.Value("SELECT COUNT(*) FROM " + table_), "2");
}

TEST_P(InverterLogTest, DatabaseTroubleShowsOnTxtAndErr) {
  const struct {
    const char* what;
    bool port_closed;
    bool empty_server;
    const char* message;
    long double status;
  } cases[] = {
      {"nothing listens", true, false, "*** No SQL dataBase Online ***", 1.0L},
      {"no server text", false, true, "*** No SetupData in Config ***", 2.0L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string port = env_->port;
    if (c.port_closed) {
      // A port taken and given back: nothing listens there now.
      tamrix::sim::InverterSimulator probe;
      ASSERT_TRUE(probe.Start());
      port = std::to_string(probe.port());
      probe.Stop();
    }
    SetConnection(c.empty_server ? "" : env_->host, port, env_->user, env_->password,
                  env_->database);
    block_->SetText(3, base_);
    block_->SetOutput(9, 0.0L);
    RunOnePoll();
    EXPECT_EQ(block_->Text(12), "23.4");  // the reading itself is shown
    EXPECT_EQ(block_->Text(22), c.message);
    EXPECT_EQ(block_->Output(9), 5.0L);
    if (std::string(GetParam()) == "Zolder") {
      EXPECT_EQ(block_->User(56), c.status);
    }
  }
}

// A server that answers the login with an empty packet once took the whole
// host process down; now the block shows the database as not online.
TEST_P(InverterLogTest, AServerSendingAnEmptyPacketIsNotOnline) {
  tamrix::test::ScriptedServer server;
  std::thread t([&] {
    if (!server.listener.Accept(5000)) return;
    server.SendGreeting("mysql_native_password");
    server.ReadLogin();
    server.SendPacket({});
    server.ClientClosed();
  });
  SetConnection("127.0.0.1", server.listener.port_text(), env_->user, env_->password,
                env_->database);
  block_->SetText(3, base_);
  block_->SetOutput(9, 0.0L);
  RunOnePoll();
  t.join();
  EXPECT_EQ(block_->Text(12), "23.4");
  EXPECT_EQ(block_->Text(22), "*** No SQL dataBase Online ***");
  EXPECT_EQ(block_->Output(9), 5.0L);
}

INSTANTIATE_TEST_SUITE_P(Builds, InverterLogTest, ::testing::Values("Zolder", "Loods"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
