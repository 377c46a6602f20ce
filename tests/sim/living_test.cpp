// The simulators' day and house: values that move like the real thing.
#include "sim/living.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tamrix::sim {
namespace {

WallClock At(int hour, int minute = 0, int weekday = 3) {
  WallClock c;
  c.hour = hour;
  c.minute = minute;
  c.weekday = weekday;
  return c;
}

TEST(Living, TheSunRisesAndSetsAndTheDaysEnergyAddsUp) {
  const InverterValues base;
  struct Case {
    int hour, minute;
    double min_watts, max_watts;
  } cases[] = {{3, 0, 0, 0}, {6, 0, 0, 0}, {9, 0, 900, 1600}, {13, 30, 2990, 3000},
               {18, 0, 900, 1600}, {21, 0, 0, 0}, {23, 59, 0, 0}};
  double last_energy = -1;
  for (const Case& c : cases) {
    const InverterValues v = SolarDay(base, At(c.hour, c.minute));
    EXPECT_GE(v.ac_power, c.min_watts) << c.hour;
    EXPECT_LE(v.ac_power, c.max_watts) << c.hour;
    EXPECT_GE(v.energy_today, last_energy) << c.hour;  // it only grows through the day
    EXPECT_DOUBLE_EQ(v.energy_total, base.energy_total + v.energy_today);
    last_energy = v.energy_today;
  }
  // A sin^2 day of 15 hours at 3 kW peak gives half of 45 kWh.
  EXPECT_NEAR(SolarDay(base, At(23)).energy_today, 22.5, 0.1);
}

TEST(Living, TheHouseTariffAndCounters) {
  HouseCounters counters;
  const P1Values night = House({}, At(2, 0, 3), 0, counters);
  EXPECT_EQ(night.tariff, "0001");
  EXPECT_EQ(House({}, At(12, 0, 3), 0, counters).tariff, "0002");
  EXPECT_EQ(House({}, At(12, 0, 0), 0, counters).tariff, "0001");  // Sunday
  // At noon the panels give more than the house uses: returned, not drawn.
  const P1Values noon = House({}, At(13, 30, 3), 0, counters);
  EXPECT_EQ(noon.p170, "00.000");
  EXPECT_GT(std::atof(noon.p270.c_str()), 1.0);
  // An hour of the evening's draw advances the normal-tariff counter by its power.
  const double before = counters.e182;
  const P1Values evening = House({}, At(19, 0, 3), 3600, counters);
  EXPECT_NEAR(counters.e182 - before, std::atof(evening.p170.c_str()), 5e-4);  // p170: 3 decimals
  EXPECT_EQ(evening.e182.size(), 10u);  // fixed width, as a meter writes it
  EXPECT_EQ(evening.timestamp, "260621190000S");
}

TEST(Living, Weekdays) {
  EXPECT_EQ(Weekday(2026, 12, 12), 6);  // a Saturday
  EXPECT_EQ(Weekday(2026, 6, 21), 0);   // a Sunday
  EXPECT_EQ(Weekday(2000, 2, 29), 2);   // a Tuesday
}

}  // namespace
}  // namespace tamrix::sim
