/*
 * Produces time-driven values for the simulators: an inverter's output over a clear day and a
 * house meter's P1 values. SolarWatts gives the panel power for a decimal hour and feeds both
 * SolarDay and House, while HouseWatts models consumption. House nets the two and advances the
 * caller's HouseCounters, so it is called once per telegram with the seconds since the previous
 * one. LocalWallClock reads the platform clock and derives the weekday and summer flag, which the
 * meter's tariff and time stamp depend on.
 */
#include "sim/living.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/platform/local_time.h"

namespace tamrix::sim {
namespace {

// Decimal hours of local time; daylight spans 15 hours, so the peak falls at 13.5.
constexpr double kSunrise = 6.0, kSunset = 21.0;

double SolarWatts(double hours, double peak) {
  if (hours <= kSunrise || hours >= kSunset) return 0;
  // Sine squared over the daylight span: at 09:45, a quarter of the way in, sin(pi/4) squared is
  // 0.5, giving 1500 W from a 3000 W peak.
  const double x = std::sin(std::numbers::pi * (hours - kSunrise) / (kSunset - kSunrise));
  return peak * x * x;
}

// What the house uses: a base load, breakfast, and the evening.
double HouseWatts(double hours) {
  // A bell-shaped bump: the full `watts` at `at`, about 37% of it one `width` away.
  auto bump = [&](double at, double width, double watts) {
    const double d = (hours - at) / width;
    return watts * std::exp(-d * d);
  };
  return 180 + bump(7.5, 0.7, 900) + bump(12.5, 1.0, 400) + bump(18.5, 1.5, 1800) +
         bump(21.5, 1.2, 700);
}

std::string Fixed(double value, int width, int decimals) {
  char text[32];
  // Zero-padded to `width` characters, with negatives shown as 0: Fixed(12.3456, 10, 3) is
  // "000012.346".
  std::snprintf(text, sizeof text, "%0*.*f", width, decimals, std::max(0.0, value));
  return text;
}

}  // namespace

int Weekday(int y, int m, int d) {  // 0 Sunday; days from the civil date (Gregorian)
  // Counts the year from March so that February 29 falls at its end.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day within that shifted year, with March 1 as 0.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = era * 146097L + doe - 719468L;
  // days is 0 on 1970-01-01. Adding 11 keeps the remainder non-negative for earlier dates and maps
  // day 0 to 4, Thursday.
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// Summer time as a European meter writes it: from the last Sunday of March to
// the last Sunday of October.
bool Summer(int y, int m, int d) {
  if (m < 3 || m > 10) return false;
  if (m > 3 && m < 10) return true;
  // The 31st exists in both March and October; if it is a Tuesday (2), the last Sunday is the
  // 29th.
  const int last_sunday = 31 - Weekday(y, m, 31);
  // Whole days only: the changeover Sunday counts as summer in March and as winter in October.
  return m == 3 ? d >= last_sunday : d < last_sunday;
}

WallClock LocalWallClock() {
  const platform::LocalDateTime t = platform::Now();
  WallClock c;
  c.year = t.year;
  c.month = t.month;
  c.day = t.day;
  c.hour = t.hour;
  c.minute = t.minute;
  c.second = t.second;
  c.weekday = Weekday(t.year, t.month, t.day);
  c.summer = Summer(t.year, t.month, t.day);
  return c;
}

InverterValues SolarDay(const InverterValues& base, const WallClock& now, double peak_watts) {
  InverterValues v = base;
  const double h = now.hours();
  const double watts = SolarWatts(h, peak_watts);
  // The day's energy: the power summed from sunrise, in steps of a minute.
  double kwh = 0;
  // Each minute adds W/60 Wh, that is W/60000 kWh. Before sunrise the loop does not run and the
  // day's energy is 0; after sunset it stops at 21:00.
  for (double t = kSunrise; t < std::min(h, kSunset); t += 1.0 / 60)
    kwh += SolarWatts(t, peak_watts) / 60000;
  v.ac_power = std::round(watts);
  v.energy_today = kwh;
  v.energy_total = base.energy_total + kwh;
  // Adds the hours since sunrise, at most 15.
  v.running_hours = base.running_hours + std::clamp(h - kSunrise, 0.0, kSunset - kSunrise);
  v.ac_voltage = 229.0 + 3.0 * std::sin(h);
  v.ac_current = watts / v.ac_voltage;
  v.pv_voltage = watts > 0 ? 280.0 + 40.0 * watts / peak_watts : 0.0;
  // DC input at 96% conversion: 3000 W at 320 V gives about 9.77 A.
  v.pv_current = watts > 0 ? watts / 0.96 / v.pv_voltage : 0.0;
  v.pv2_voltage = 0;
  v.pv2_current = 0;
  v.temperature = 18.0 + watts / 120.0;
  return v;
}

P1Values House(const P1Values& base, const WallClock& now, double elapsed_seconds,
               HouseCounters& state) {
  P1Values v = base;
  const double h = now.hours();
  // Low tariff at weekends and from 23:00 to 07:00.
  const bool low = now.weekday == 0 || now.weekday == 6 || h < 7.0 || h >= 23.0;
  const double net = HouseWatts(h) - SolarWatts(h, 3000);  // > 0 drawn, < 0 returned
  const double drawn = std::max(0.0, net), returned = std::max(0.0, -net);
  // Negative elapsed time counts as zero, so the counters never go back. Power times hours divided
  // by 1000 gives the kWh added to the low or normal counter.
  const double hours = std::max(0.0, elapsed_seconds) / 3600.0;
  (low ? state.e181 : state.e182) += drawn * hours / 1000;
  (low ? state.e281 : state.e282) += returned * hours / 1000;
  // Gas is used only from 17:00 to 22:00, at 0.6 per hour.
  if (h >= 17 && h < 22) state.gas += 0.6 * hours;  // cooking and heating water
  v.e181 = Fixed(state.e181, 10, 3);
  v.e182 = Fixed(state.e182, 10, 3);
  v.e281 = Fixed(state.e281, 10, 3);
  v.e282 = Fixed(state.e282, 10, 3);
  v.gas = Fixed(state.gas, 9, 3);
  v.tariff = low ? "0001" : "0002";
  v.p170 = Fixed(drawn / 1000, 6, 3);
  v.p270 = Fixed(returned / 1000, 6, 3);
  // The three phases share the load unevenly; the panels feed phase 1.
  const double shares[3] = {0.5, 0.3, 0.2};
  std::string* in[3] = {&v.p21, &v.p41, &v.p61};
  std::string* out[3] = {&v.p22, &v.p42, &v.p62};
  std::string* amps[3] = {&v.i31, &v.i51, &v.i71};
  std::string* volts[3] = {&v.u32, &v.u52, &v.u72};
  for (int i = 0; i < 3; ++i) {
    const double u = 230.0 + 2.5 * std::sin(h + i);
    // Phase 1 takes half the net draw and all of the returned power; phases 2 and 3 take their
    // share of the full house load, whatever the panels produce.
    const double phase_in = i == 0 ? drawn * shares[0] : HouseWatts(h) * shares[i];
    const double phase_out = i == 0 ? returned : 0.0;
    *in[i] = Fixed(phase_in / 1000, 6, 3);
    *out[i] = Fixed(phase_out / 1000, 6, 3);
    *amps[i] = Fixed(std::round((phase_in + phase_out) / u), 3, 0);
    *volts[i] = Fixed(u, 5, 1);
  }
  char stamp[16];
  // YYMMDDhhmmss plus S or W: 13 characters and the terminator fit the 16-byte buffer.
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d%c", now.year % 100, now.month,
                now.day, now.hour, now.minute, now.second, now.summer ? 'S' : 'W');
  v.timestamp = stamp;
  v.gas_timestamp = stamp;
  return v;
}

}  // namespace tamrix::sim
