// The real Tesmora plug-in logging its readings into the throwaway MariaDB,
// with the bridge simulator on 127.0.0.1. One run of steps, in order: the
// log status is one per loaded plug-in and outlives the readings.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "host/plugin/plugin.h"
#include "meter/block.h"
#include "sim/p1_bridge_simulator.h"
#include "tests/meter/p1_fixture.h"
#include "tests/support/mariadb_env.h"
#include "tests/support/plugins.h"

namespace tamrix::meter {
namespace {

using host::BlockInstance;
using host::Plugin;
using sim::P1BridgeSimulator;
using sim::P1Mode;
using sim::P1Options;

constexpr const char* kDatabase = "tesmora_log_test";
constexpr const char* kConnectedText = "--- Connected with P1-Port ---";
constexpr const char* kNotOnline = "**** SQL dataBase Not Online **** ";
constexpr const char* kNoLogin = "**** No Login Data in Config **** ";

std::unique_ptr<P1BridgeSimulator> StartBridge(P1Options options) {
  auto bridge = std::make_unique<P1BridgeSimulator>(std::move(options));
  if (const auto started = bridge->Start(0); !started) {
    throw std::runtime_error("simulator: " + started.failure);
  }
  return bridge;
}

class MeterLog : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test::LoadMariaDbEnv();
    if (!env_) GTEST_FAIL() << test::kMariaDbMissing;
    test::SqlSession admin(*env_);
    ASSERT_TRUE(admin.ok()) << admin.error();
    ASSERT_TRUE(admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase)) << admin.error();
    ASSERT_TRUE(admin.Exec(std::string("CREATE DATABASE ") + kDatabase)) << admin.error();
    db_ = std::make_unique<test::SqlSession>(*env_, kDatabase);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE tamrix_config_P1 (id int AUTO_INCREMENT PRIMARY KEY, "
                  "mpInterval varchar(32))"))
        << db_->error();

    std::string error;
    plugin_ = Plugin::Load(TESMORA_PATH, error);
    ASSERT_TRUE(plugin_) << error;
    block_ = std::make_unique<BlockInstance>(*plugin_);
    table_ = std::string("tesmora_meter_") + std::to_string(test::CurrentYear());
  }

  // A new run with these database texts on the pins and the log switch in element 51.
  void StartRun(const P1BridgeSimulator& bridge, block::Wide log_switch,
                const std::string& sql_port, const std::string& user) {
    block_->SetUser(kElemIp1, 127);
    block_->SetUser(kElemIp4, 1);
    block_->SetUser(kElemPort, bridge.port());
    block_->SetUser(kElemLogSwitch, log_switch);
    block_->SetText(kSlotSensorId, "3");
    block_->SetText(kSlotTable, "tesmora_meter");
    block_->SetText(kSlotDatabase, kDatabase);
    block_->SetText(kSlotSqlPort, sql_port);
    block_->SetText(kSlotSqlServer, env_->host);
    block_->SetText(kSlotPassword, env_->password);
    block_->SetText(kSlotUser, user);
    block_->SetText(kSlotInterval, "15");
    block_->SimStart();
  }
  void Read() {
    block_->SetInput(kInClock, 5.0L);
    block_->Step();
    block_->SetInput(kInClock, 0.0L);
    block_->Step();
  }
  void Expect(block::Wide error, const std::string& message, const std::string& where) {
    EXPECT_EQ(block_->Output(kOutError), error) << where;
    EXPECT_EQ(block_->Output(kOutTimeout), 0.0L) << where;
    EXPECT_EQ(block_->Text(kSlotError), message) << where;
  }
  std::string Rows() { return db_->Value("SELECT COUNT(*) FROM " + table_); }

  std::optional<test::MariaDbEnv> env_;
  std::unique_ptr<test::SqlSession> db_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<BlockInstance> block_;
  std::string table_;
};

TEST_F(MeterLog, RowsStatusAndItsStickyMessages) {
  auto bridge = StartBridge({});  // DSMR 5
  // 1. Log on, database reachable: the table is created and the row written.
  StartRun(*bridge, 1.0L, env_->port, env_->user);
  Read();
  Expect(0.0L, kConnectedText, "first row");
  EXPECT_EQ(Rows(), "1");
  const auto rows = db_->Rows(
      "SELECT sensorid, M181, M182, M281, M170, M270, M3270, M7270, M3170, M2170, M6170, Gas, "
      "Tar, DatumTijd IS NOT NULL FROM " +
      table_);
  ASSERT_EQ(rows.size(), 1u) << db_->error();
  const std::vector<std::string> expected = {"3.00",   "4.43",   "2.40",   "2.44", "244.00",
                                             "0.00",   "230.00", "229.00", "0.00", "70.00",
                                             "142.00", "0.00",   "2.00",   "1"};
  ASSERT_EQ(rows[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(rows[0][i]) << i;
    EXPECT_EQ(*rows[0][i], expected[i]) << i;
  }
  EXPECT_EQ(db_->Value("SELECT mpInterval FROM tamrix_config_P1"), "15");

  // 2. Log on, the database refusing the login: values shown, status message,
  // "Error" high. The reading is kept for this server and database.
  StartRun(*bridge, 1.0L, env_->port, env_->user);
  block_->SetText(kSlotPassword, "not-the-password");
  block_->SetText(14, "");
  Read();
  Expect(5.0L, kNotOnline, "login refused");
  EXPECT_EQ(block_->Text(14), "244");

  // 3. Log switched off, or on at any other value: the last status still shows.
  for (const block::Wide off : {0.0L, 0.5L, 2.0L}) {
    StartRun(*bridge, off, env_->port, env_->user);
    Read();
    Expect(5.0L, kNotOnline, "switched off");
  }
  EXPECT_EQ(Rows(), "1");

  // 4. Login data incomplete: no connection, its own message.
  StartRun(*bridge, 1.0L, env_->port, "");
  Read();
  Expect(5.0L, kNoLogin, "no user");
  // A text without a telegram does not call the log; the status message still replaces its own.
  auto mid = StartBridge([] {
    P1Options o;
    o.mode = P1Mode::kMidTelegram;
    return o;
  }());
  StartRun(*mid, 1.0L, env_->port, env_->user);
  Read();
  Expect(5.0L, kNoLogin, "no telegram");
  EXPECT_EQ(Rows(), "1");

  // 5. A DSMR 2.2 telegram with the database back: status 0, gas logged. The
  // reading of step 2, kept while the database was away, goes in first.
  P1Options dsmr22;
  dsmr22.telegram = testing::ReadP1Fixture("dsmr22.txt");
  auto old_meter = StartBridge(dsmr22);
  StartRun(*old_meter, 1.0L, env_->port, env_->user);
  Read();
  Expect(0.0L, kConnectedText, "back online");
  EXPECT_EQ(Rows(), "3");
  EXPECT_EQ(db_->Value("SELECT M170 FROM " + table_ + " ORDER BY Teller LIMIT 1 OFFSET 1"),
            "244.00");
  EXPECT_EQ(db_->Value("SELECT M170 FROM " + table_ + " ORDER BY Teller DESC"), "1010.00");
  EXPECT_EQ(db_->Value("SELECT Gas FROM " + table_ + " WHERE M170 = 1010"), "1.00");
}

}  // namespace
}  // namespace tamrix::meter
