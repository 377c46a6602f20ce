// tamrix-host report: one day of a logged table drawn as an SVG chart, read
// with our own MySQL client.
#pragma once

#include <string>
#include <vector>

namespace tamrix::mysql {
class Connection;
}

namespace tamrix::host {

/// A chart's value axis: from 0 to `top`, a grid line and a label at each
/// tick, the ticks 1, 2, 2.5 or 5 times a power of ten apart, at most four
/// steps. A day with nothing above 0 (or no number at all) gets 0 to 1.
struct ChartAxis {
  double top = 1;
  std::vector<double> ticks;
  std::vector<std::string> labels;  // "0", "0.25", "1500"
};
ChartAxis AxisFor(double highest);

/// One row of a day's chart: the time of day and the three columns it draws
/// (inverter: PAC, EToday, none; meter: M170, M270, Tar).
struct ChartSample {
  double seconds;  // since midnight
  double a, b, c;
};
struct DayChart {
  bool meter = false;
  std::vector<ChartSample> rows;
};
/// "YYYY-MM-DD" with a month and day in range.
bool ValidDay(const std::string& day);
/// A table name the chart may put into a statement: letters, digits, _ and $.
bool ValidTableName(const std::string& table);
/// Reads the rows of `day` from `table` over `conn` (logged in); false with
/// `error` when the table is missing or neither an inverter's nor a meter's.
bool ReadDayChart(mysql::Connection& conn, const std::string& table, const std::string& day,
                  DayChart& out, std::string& error);
/// The day's chart as an SVG document, as the report command writes it.
std::string DayChartSvg(const std::string& table, const std::string& day, const DayChart& chart);

/// The report command; argv holds what follows "report". Returns the exit code.
int Report(int argc, char** argv);

}  // namespace tamrix::host
