// The exchange on its own: what a poll does when the plug-in's anti-freeze
// is already taken (the setup dialog holds it while it is open).
#include <gtest/gtest.h>

#include <string>

#include "core/platform/message_pump.h"
#include "inverter/link.h"
#include "inverter/poll.h"
#include "sim/inverter_simulator.h"

namespace tamrix::inverter {
namespace {

TEST(InverterPoll, AntiFreezeAlreadyTakenEndsInConnectionFailed) {
  sim::InverterSimulator sim;
  ASSERT_TRUE(sim.Start());
  PollSettings settings;
  settings.host.Assign("127.0.0.1");
  settings.port.Assign(std::to_string(sim.port()));
  settings.connect_timeout_ms = 1000;
  settings.reply_timeout_ms = 1000;
  settings.request = ComposeRequestFrame(sim.options().serial);

  {
    platform::AntiFreeze held_by_dialog;
    ASSERT_TRUE(held_by_dialog.held());
    EXPECT_EQ(PollInverter(settings).outcome, PollOutcome::kFailed);
    EXPECT_EQ(sim.connections(), 0);  // nothing was tried
  }
  // Released again: the next poll works and gives the anti-freeze back.
  const PollResult result = PollInverter(settings);
  EXPECT_EQ(result.outcome, PollOutcome::kDone);
  EXPECT_EQ(result.reading.Tmp.view(), "23.4");
  EXPECT_FALSE(platform::AntiFreeze::Active());
}

// Addresses that never reach a socket: the poll fails at once with the cause
// the address itself gives, not with a generic "not connected".
TEST(InverterPoll, AnUnusableAddressIsReportedWithItsOwnCause) {
  struct Case {
    const char* host;
    const char* port;
    const char* failure;
  };
  const Case cases[] = {
      {"127.0.0.1.5", "8899", "127.0.0.1.5:8899: Invalid IP address"},
      {"300.1.2.3", "8899", "300.1.2.3:8899: Invalid IP address"},
      {"127.0.0.1", "70000", "127.0.0.1:70000: Invalid port number"},
      {"127.0.0.1", "88a", "127.0.0.1:88a: Invalid port number"},
  };
  for (const Case& c : cases) {
    PollSettings settings;
    settings.host.Assign(c.host);
    settings.port.Assign(c.port);
    settings.connect_timeout_ms = 1000;
    settings.reply_timeout_ms = 1000;
    const PollResult result = PollInverter(settings);
    EXPECT_EQ(result.outcome, PollOutcome::kFailed) << c.host << ":" << c.port;
    EXPECT_EQ(result.failure.view(), c.failure);
    EXPECT_FALSE(platform::AntiFreeze::Active());
  }
}

}  // namespace
}  // namespace tamrix::inverter
