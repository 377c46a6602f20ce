// The report's value axis: round ticks at the grid lines for any day's
// highest value, and 0 to 1 for a day with nothing to show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/run/report.h"

namespace tamrix::host {
namespace {

// The highest value of a day, the expected top of the axis and the labels expected at its ticks.
struct AxisCase {
  double highest;
  double top;
  std::vector<std::string> labels;
};

TEST(ReportAxis, RoundTicksUpToTheHighestValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative, NaN and infinite highs all fall back to 0 to 1 in quarters. Otherwise the top
  // is rounded up to a round value: 244 becomes 300 in steps of 100, 3001 becomes 4000, and 4999
  // becomes 6000 in steps of 2000. A high already on such a value, such as 1000 or 3000, stays as
  // it is.
  const AxisCase cases[] = {
      {0, 1, {"0", "0.25", "0.5", "0.75", "1"}},  // a day of zeros
      {-40, 1, {"0", "0.25", "0.5", "0.75", "1"}},
      {nan, 1, {"0", "0.25", "0.5", "0.75", "1"}},
      {inf, 1, {"0", "0.25", "0.5", "0.75", "1"}},
      {1, 1, {"0", "0.25", "0.5", "0.75", "1"}},
      {0.3, 0.3, {"0", "0.1", "0.2", "0.3"}},
      {0.07, 0.08, {"0", "0.02", "0.04", "0.06", "0.08"}},
      {7, 8, {"0", "2", "4", "6", "8"}},
      {10, 10, {"0", "2.5", "5", "7.5", "10"}},
      {244, 300, {"0", "100", "200", "300"}},
      {500, 600, {"0", "200", "400", "600"}},
      {1000, 1000, {"0", "250", "500", "750", "1000"}},
      {2615, 3000, {"0", "1000", "2000", "3000"}},
      {3000, 3000, {"0", "1000", "2000", "3000"}},
      {3001, 4000, {"0", "1000", "2000", "3000", "4000"}},
      {4999, 6000, {"0", "2000", "4000", "6000"}},
      {17500, 20000, {"0", "5000", "10000", "15000", "20000"}},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE("highest " + std::to_string(c.highest));
    const ChartAxis axis = AxisFor(c.highest);
    EXPECT_DOUBLE_EQ(axis.top, c.top);
    EXPECT_EQ(axis.labels, c.labels);
    ASSERT_EQ(axis.ticks.size(), axis.labels.size());
    EXPECT_DOUBLE_EQ(axis.ticks.front(), 0);
    EXPECT_DOUBLE_EQ(axis.ticks.back(), axis.top);
    // Skipped for NaN and infinity, since no finite top can reach them. The fallback for those
    // cases is checked by the labels instead.
    if (std::isfinite(c.highest)) {
      EXPECT_GE(axis.top, c.highest);
    }
  }
}

}  // namespace
}  // namespace tamrix::host
