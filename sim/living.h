// Values that move like the real thing, for the demo and for reports: an
// inverter over a sunny day and a house's electricity meter. Pure functions of
// the local time (and, for the meter's counters, of what was used before), so
// tests can check them for any hour.
#pragma once

#include "sim/inverter_frame.h"
#include "sim/p1_telegram.h"

namespace tamrix::sim {

/// A local time of day and date, as the simulators read their clock.
struct WallClock {
  int year = 2026, month = 6, day = 21;
  int hour = 12, minute = 0, second = 0;
  int weekday = 0;     ///< 0 Sunday to 6 Saturday
  bool summer = true;  ///< daylight saving time in force
  double hours() const noexcept { return hour + minute / 60.0 + second / 3600.0; }
};

/// The computer's local time now.
WallClock LocalWallClock();
/// 0 Sunday to 6 Saturday, for a Gregorian date.
int Weekday(int year, int month, int day);

/// An inverter with `peak_watts` of panels on a clear day: no power before
/// 06:00 or after 21:00, most at 13:30. The day's energy is the power summed
/// since sunrise; the total and the running hours are `base`'s plus today's.
InverterValues SolarDay(const InverterValues& base, const WallClock& now, double peak_watts = 3000);

/// A house with such panels on its roof, as its meter sees it at `now`:
/// power drawn from the grid and returned to it, per phase too, voltages near
/// 230 V, the tariff (1, low, from 23:00 to 07:00 and at weekends; 2 otherwise)
/// and the time stamp. `state` carries the four energy counters (kWh) from one
/// telegram to the next: they advance by the power over `elapsed_seconds`.
struct HouseCounters {
  double e181 = 1234.567, e182 = 2345.678, e281 = 345.678, e282 = 456.789;
  double gas = 1234.567;
};
P1Values House(const P1Values& base, const WallClock& now, double elapsed_seconds,
               HouseCounters& state);

}  // namespace tamrix::sim
