// tamrix-host report: one day of a logged table drawn as an SVG chart, read
// with our own MySQL client.
#pragma once

#include <string>
#include <vector>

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

/// The report command; argv holds what follows "report". Returns the exit code.
int Report(int argc, char** argv);

}  // namespace tamrix::host
