// Inside the inverter module: what a poll does when the plug-in's anti-freeze
// is already taken (the setup dialog holds it while it is open).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/platform/message_pump.h"
#include "inverter/block.h"
#include "inverter/link.h"
#include "sim/inverter_simulator.h"

namespace tamrix::inverter {
namespace {

TEST(InverterPoll, AntiFreezeAlreadyTakenEndsInConnectionFailed) {
  sim::InverterSimulator sim;
  ASSERT_TRUE(sim.Start());
  std::vector<std::uint8_t> in(11 * 10), out(24 * 10), user(101 * 10);
  std::vector<std::array<char, block::kTextCapacity>> texts(24);
  std::vector<char*> slots;
  for (auto& t : texts) {
    t.fill(0);
    slots.push_back(t.data());
  }
  block::ValueArray u(user.data()), o(out.data()), i(in.data());
  const auto frame = ComposeRequestFrame(sim.options().serial);
  for (std::size_t k = 0; k < frame.size(); ++k) u.Set(35 + k, frame[k]);
  const int address[] = {127, 0, 0, 1};
  for (std::size_t k = 0; k < 4; ++k) u.Set(28 + k, address[k]);
  u.Set(32, sim.port());
  u.Set(54, 1000);
  u.Set(55, 1000);
  i.Set(1, 5.0L);
  SimStart(o, u);
  i.Set(0, 5.0L);
  CalculateEx(i, o, u, block::TextSlots(slots.data()));

  {
    platform::AntiFreeze held_by_dialog;
    ASSERT_TRUE(held_by_dialog.held());
    i.Set(0, 0.0L);
    CalculateEx(i, o, u, block::TextSlots(slots.data()));
    EXPECT_EQ(GetPollStatus(u), 7);
    EXPECT_EQ(sim.connections(), 0);  // nothing was tried
  }
  // Released again: the next poll works and gives the anti-freeze back.
  i.Set(0, 5.0L);
  CalculateEx(i, o, u, block::TextSlots(slots.data()));
  i.Set(0, 0.0L);
  CalculateEx(i, o, u, block::TextSlots(slots.data()));
  EXPECT_EQ(GetPollStatus(u), 0);
  EXPECT_EQ(std::string(texts[12].data()), "23.4");
  EXPECT_FALSE(platform::AntiFreeze::Active());
}

}  // namespace
}  // namespace tamrix::inverter
