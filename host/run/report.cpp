/*
 * Reads one day of a logged table over a MySQL connection and draws it as an SVG chart, for the
 * report command and for callers holding their own connection. ReadDayChart tells an inverter
 * table from a meter table by its columns and selects the day's rows into a DayChart; DayChartSvg
 * turns that into the document, with AxisFor choosing the y axis and Frame, Polyline and TooFew
 * drawing into it. Times and values pass Finite and clamping, so a stray reading stays inside the
 * plot. Report takes connection and table from a diagram block, the options or both, options
 * winning, and takes today when no day is given.
 */
#include "host/run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/mysql/client.h"
#include "core/platform/local_time.h"
#include "host/catalogue.h"
#include "host/diagram/diagram.h"
#include "host/run/runner.h"

namespace tamrix::host {

namespace {

// Both forms share the connection options; with --block the table name is derived from the block,
// with --table it is given as it stands.
constexpr const char kReportUsage[] =
    "usage: tamrix-host report [DIAGRAM.toml] --table NAME [--day YYYY-MM-DD] --out FILE.svg\n"
    "       [--host H] [--port P] [--user U] [--database D] [--password-env VAR]\n"
    "usage: tamrix-host report DIAGRAM.toml --block NAME [--day YYYY-MM-DD] --out FILE.svg\n"
    "  draws one day of a logged table: AC power (PAC) with the day's energy for an\n"
    "  inverter table, delivered and returned power (M170, M270) with the tariff\n"
    "  periods (Tar) for a meter table. The connection comes from the diagram's\n"
    "  [database] table, or the options (the password from the variable VAR).\n"
    "  --block takes the block's table (its table key and the day's year, PV_2026)\n"
    "  and its database from the diagram. The day is today when left out.\n";

using Sample = ChartSample;

// The columns a chart draws, taken from the blocks' values by what they measure:
// an inverter's power and its first energy counter (the day's); a meter's
// first two powers (delivered, returned) and its first text (the tariff).
struct ChartColumns {
  // Names placed bare into the SELECT list and used as polyline ids; for an inverter c is the
  // literal 0, so every inverter sample has c 0.
  std::string a, b, c;
};

// The nth catalogue value of the plug-in with the given quantity, counting only that quantity: nth
// 1 with kPower passes the first power value and returns the second; an empty string when there
// are fewer.
std::string KeyOf(std::string_view plugin, Quantity quantity, std::size_t nth) {
  const PluginDescription* d = Describe(plugin);
  for (const CatalogueValue& v : d->values) {
    if (v.quantity == quantity && nth-- == 0) return std::string(v.key);
  }
  return {};
}

// Built once on first use and kept for the rest of the process.
const ChartColumns& InverterChart() {
  static const ChartColumns columns{KeyOf("Zolder", Quantity::kPower, 0),
                                    KeyOf("Zolder", Quantity::kEnergy, 0), "0"};
  return columns;
}

const ChartColumns& MeterChart() {
  static const ChartColumns columns{KeyOf("Tesmora", Quantity::kPower, 0),
                                    KeyOf("Tesmora", Quantity::kPower, 1),
                                    KeyOf("Tesmora", Quantity::kText, 0)};
  return columns;
}

// Replaces the four characters that would start markup or close an attribute; used for the table
// name in the title.
std::string Xml(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Formats with the given number of decimals through snprintf: Fixed(475, 1) gives "475.0".
std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// A number as a tick label: no trailing zeros ("0.5", "1500").
std::string TickText(double v, int decimals) {
  // Example: Fixed(0.5, 2) is "0.50", trimmed to "0.5"; a text without a point, such as "1500", is
  // left whole, so zeros before a point are never cut.
  std::string t = Fixed(v, decimals);
  if (t.find('.') != std::string::npos) {
    t.erase(t.find_last_not_of('0') + 1);
    // A label that was all zeros after the point, "1.00", ends as "1".
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// The image is 900 by 420; the plot is the 810 by 320 box inside the margins, its top-left corner
// at (70, 50).
constexpr double kWidth = 900, kHeight = 420, kLeft = 70, kRight = 20, kTop = 50, kBottom = 50;
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;

// A value that is no number counts as none.
double Finite(double v) {
  // NaN and both infinities become 0; strtod can return them for texts such as "nan", "inf" or an
  // overflowing number.
  return std::isfinite(v) ? v : 0;
}

// Positions inside the plot, whatever the value: a time outside the day or a
// value outside the axis is drawn at the plot's edge.
double X(double seconds) {
  // Seconds are held in 0 to 86400 after Finite, so 90000 lands on the right edge at x 880 and 0
  // on the left at x 70.
  return kLeft + kPlotW * std::clamp(Finite(seconds), 0.0, 86400.0) / 86400.0;
}
double Y(double v, double max) {
  // v is held in 0 to max, so a negative power sits on the bottom line (370) and anything above
  // max on the top line (50); Polyline leaves out non-finite values before calling this.
  return kTop + kPlotH * (1 - std::clamp(v, 0.0, max) / max);
}

std::string Polyline(const std::vector<Sample>& rows, double Sample::*field, double max,
                     const std::string& id, const char* colour) {
  std::string points;
  for (const Sample& s : rows) {
    // A row whose value or time is not finite adds no point, so the line joins its neighbours
    // across it.
    if (!std::isfinite(s.*field) || !std::isfinite(s.seconds)) continue;  // no point for it
    points += Fixed(X(s.seconds), 1) + "," + Fixed(Y(s.*field, max), 1) + " ";
  }
  return std::string("<polyline id=\"") + id + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

// The hour grid is fixed; the value grid has one line and one label per tick, labels already
// formatted by AxisFor and indexed alongside the ticks, and the last tick lies on the plot's top
// edge because axis.top equals it.
std::string Frame(const ChartAxis& axis, const std::string& unit) {
  std::string s;
  for (int h = 0; h <= 24; h += 3) {
    const double x = X(h * 3600.0);
    s += "<line x1=\"" + Fixed(x, 1) + "\" y1=\"" + Fixed(kTop, 1) + "\" x2=\"" + Fixed(x, 1) +
         "\" y2=\"" + Fixed(kTop + kPlotH, 1) + "\" stroke=\"#ddd\"/>\n";
    s += "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(kTop + kPlotH + 18, 1) +
         "\" text-anchor=\"middle\">" + (h < 10 ? "0" : "") + std::to_string(h) + ":00</text>\n";
  }
  for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
    const double y = Y(axis.ticks[i], axis.top);
    s += "<line x1=\"" + Fixed(kLeft, 1) + "\" y1=\"" + Fixed(y, 1) + "\" x2=\"" +
         Fixed(kLeft + kPlotW, 1) + "\" y2=\"" + Fixed(y, 1) + "\" stroke=\"#ddd\"/>\n";
    s += "<text class=\"tick\" x=\"" + Fixed(kLeft - 6, 1) + "\" y=\"" + Fixed(y + 4, 1) +
         "\" text-anchor=\"end\">" + axis.labels[i] + "</text>\n";
  }
  s += "<text x=\"" + Fixed(kLeft - 6, 1) + "\" y=\"" + Fixed(kTop - 10, 1) +
       "\" text-anchor=\"end\">" + unit + "</text>\n";
  s += "<rect x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" +
       Fixed(kPlotW, 1) + "\" height=\"" + Fixed(kPlotH, 1) +
       "\" fill=\"none\" stroke=\"#444\"/>\n";
  return s;
}

// Rows that make no visible line on a day's axis (one reading, or readings
// within a few minutes): what they are, for the chart and the report's line;
// empty when they make a line.
std::string TooFew(const std::vector<Sample>& rows) {
  // An empty day gets no text here; Svg writes its own note for it and Report adds nothing.
  if (rows.empty()) return {};
  // The SELECT sorts by time, so the first and last rows span the day's readings.
  const double from = rows.front().seconds, to = rows.back().seconds;
  // 3 pixels are 320 seconds on the 810-pixel day (3 × 86400 / 810): readings at 12:00:00 and
  // 12:04:00 are 2.25 pixels apart and give "2 readings from 12:00:00 to 12:04:00: too few for a
  // line on a day's axis".
  if (rows.size() >= 2 && X(to) - X(from) >= 3.0) return {};
  const auto clock = [](double seconds) {
    // Clamped before rounding, to 86399 at most, so the clock never shows 24:00:00.
    const long t = std::lround(std::clamp(Finite(seconds), 0.0, 86399.0));
    char text[64];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    return std::string(text);
  };
  return std::to_string(rows.size()) + (rows.size() == 1 ? " reading at " : " readings from ") +
         clock(from) + (rows.size() == 1 ? "" : " to " + clock(to)) +
         ": too few for a line on a day's axis";
}

// The lines are scaled to the axis top chosen by AxisFor, not to the highest value itself.
std::string Svg(const std::string& table, const std::string& day, bool meter,
                const std::vector<Sample>& rows) {
  std::string body;
  std::string title = Xml(table) + ", " + day;
  const ChartColumns& col = meter ? MeterChart() : InverterChart();
  if (!meter) {
    double max = 0, energy = 0, counter = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each value passes Finite, so a NaN neither sets the axis nor spoils the sums, and a
      // non-finite time gap adds 0 Wh.
      max = std::max(max, Finite(rows[i].a));
      counter = std::max(counter, Finite(rows[i].b));
      if (i > 0) {  // trapezoids of PAC over time: Wh
        // Example: 600 W and then 1200 W an hour later add (600 + 1200) / 2 × 3600 / 3600 = 900
        // Wh, shown as 0.90 kWh.
        energy += (Finite(rows[i].a) + Finite(rows[i - 1].a)) / 2 *
                  Finite(rows[i].seconds - rows[i - 1].seconds) / 3600;
      }
    }
    // A highest power of 340 W gives ticks 0, 100, 200, 300, 400 and top 400.
    const ChartAxis axis = AxisFor(max);
    body += Frame(axis, "W");
    body += Polyline(rows, &Sample::a, axis.top, col.a, "#d97706");
    title += ": AC power (" + col.a + "). Energy of the day " + Fixed(counter, 2) +
             " kWh (inverter's counter), " + Fixed(energy / 1000, 2) + " kWh from " + col.a;
  } else {
    double max = 0;
    // Both powers share one axis, so the higher of delivered and returned sets it.
    for (const Sample& s : rows) max = std::max({max, Finite(s.a), Finite(s.b)});
    const ChartAxis axis = AxisFor(max);
    // Tariff periods behind the lines: each sample's tariff until the next sample.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      // Only a tariff of exactly 1 is tariff 1 (blue); any other value, a NULL read as 0 included,
      // is drawn as tariff 2. The last sample has no following one and gets no band.
      const bool low = rows[i].c == 1;
      body += "<rect class=\"tariff" + std::string(low ? "1" : "2") + "\" x=\"" +
              Fixed(X(rows[i].seconds), 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" +
              Fixed(X(rows[i + 1].seconds) - X(rows[i].seconds), 2) + "\" height=\"" +
              Fixed(kPlotH, 1) + "\" fill=\"" + (low ? "#dbeafe" : "#fef3c7") + "\"/>\n";
    }
    body += Frame(axis, "W");
    body += Polyline(rows, &Sample::a, axis.top, col.a, "#dc2626");
    body += Polyline(rows, &Sample::b, axis.top, col.b, "#16a34a");
    body += "<text x=\"" + Fixed(kLeft + kPlotW, 1) + "\" y=\"" + Fixed(kHeight - 12, 1) +
            "\" text-anchor=\"end\"><tspan fill=\"#dc2626\">delivered (" + col.a +
            ")</tspan>  <tspan fill=\"#16a34a\">returned (" + col.b +
            ")</tspan>  <tspan fill=\"#2563eb\">blue: "
            "tariff 1</tspan>  <tspan fill=\"#b45309\">yellow: tariff 2</tspan></text>\n";
    title += ": delivered and returned power, tariff periods";
  }
  // A day with rows too close together for a line gets the TooFew text in the middle of the image
  // instead of the empty-day note.
  if (rows.empty()) {
    body += "<text x=\"450\" y=\"220\" text-anchor=\"middle\">no rows on this day</text>\n";
  } else if (const std::string few = TooFew(rows); !few.empty()) {
    body += "<text x=\"450\" y=\"220\" text-anchor=\"middle\">" + few + "</text>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"420\" "
         "viewBox=\"0 0 900 420\" font-family=\"Liberation Sans, Arial, sans-serif\" "
         "font-size=\"12\">\n<rect width=\"900\" height=\"420\" fill=\"white\"/>\n"
         "<text x=\"" +
         Fixed(kLeft, 1) + "\" y=\"24\" font-size=\"15\">" + title + "</text>\n" + body +
         "</svg>\n";
}

// Prints the message to stderr under the command's prefix and hands back the code, so callers
// return Fail(...) in one step.
int Fail(const std::string& what, int code) {
  std::fprintf(stderr, "tamrix-host report: %s\n", what.c_str());
  return code;
}

// Today's local date, YYYY-MM-DD.
std::string Today() {
  return TimeStamp().substr(0, 10);
}

}  // namespace

// The table name goes into the queries between backticks, so only ASCII letters, digits, _ and $
// are let through, 1 to 64 characters.
bool ValidTableName(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$") ==
             std::string::npos;
}

// Checks the shape YYYY-MM-DD with digits everywhere but the two dashes, then only the ranges
// month 1 to 12 and day 1 to 31; the day is then placed between quotes in the SELECT.
bool ValidDay(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const int month = std::atoi(d.substr(5, 2).c_str()), day = std::atoi(d.substr(8, 2).c_str());
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Gives a caller holding a DayChart from ReadDayChart the same document the report command writes.
std::string DayChartSvg(const std::string& table, const std::string& day, const DayChart& chart) {
  return Svg(table, day, chart.meter, chart.rows);
}

// Works on a connection the caller has opened and still owns: it neither connects nor quits. On
// failure only error is set and out is left as it was; on success out.meter and out.rows are
// replaced.
bool ReadDayChart(mysql::Connection& conn, const std::string& table, const std::string& day,
                  DayChart& out, std::string& error) {
  const auto columns = conn.Query("SHOW COLUMNS FROM `" + table + "`");
  if (!columns.ok) {
    error = table + ": " + (columns.server_error ? columns.error.message : conn.error());
    return false;
  }
  // A table that has both power columns counts as a meter.
  bool inverter = false, meter = false;
  for (const auto& row : columns.result.rows) {
    if (!row.empty() && row[0] == InverterChart().a) inverter = true;
    if (!row.empty() && row[0] == MeterChart().a) meter = true;
  }
  if (!inverter && !meter) {
    error = table + ": neither an inverter table (" + InverterChart().a + ") nor a meter table (" +
            MeterChart().a + ")";
    return false;
  }
  const ChartColumns& col = meter ? MeterChart() : InverterChart();
  const std::string fields = col.a + ", " + col.b + ", " + col.c;
  mysql::ResultLimits limits;
  // The result is capped at 200000 rows and 64 MiB (64 << 20 bytes).
  limits.max_rows = 200000;
  limits.max_bytes = 64u << 20;
  // Seconds since midnight first, then the chart's three columns; the day runs from its midnight
  // up to, but not including, the next midnight, in time order.
  const auto result =
      conn.Query("SELECT TIME_TO_SEC(TIME(DatumTijd)), " + fields + " FROM `" + table +
                     "` WHERE DatumTijd >= '" + day + "' AND DatumTijd < '" + day +
                     "' + INTERVAL 1 DAY ORDER BY DatumTijd",
                 limits);
  if (!result.ok) {
    error = table + ": " + (result.server_error ? result.error.message : conn.error());
    return false;
  }
  out.meter = meter;
  out.rows.clear();
  for (const auto& r : result.result.rows) {
    // Rows with fewer than four fields or no time are skipped; a NULL value reads as 0, and so
    // does text strtod cannot read.
    if (r.size() < 4 || !r[0]) continue;
    const auto num = [](const std::optional<std::string>& c) {
      return c ? std::strtod(c->c_str(), nullptr) : 0.0;
    };
    out.rows.push_back(Sample{num(r[0]), num(r[1]), num(r[2]), num(r[3])});
  }
  return true;
}

// Chooses at most four equal steps of 1, 2, 2.5 or 5 times a power of ten that together reach at
// least highest, and labels each tick with just enough decimals.
ChartAxis AxisFor(double highest) {
  // Nothing above 0 still gets an axis with room for small values.
  if (!std::isfinite(highest) || highest <= 0) highest = 1;
  constexpr int kMostSteps = 4;
  constexpr double kSteps[] = {1, 2, 2.5, 5};
  // Steps that would just reach `highest` are taken: 1 in 0.25s is 4 steps.
  const auto steps = [&](double step) { return std::ceil(highest / step * (1 - 1e-12)); };
  // power starts at the power of ten at or below a quarter of highest: 10 for 340.
  double power = std::pow(10.0, std::floor(std::log10(highest / kMostSteps)));
  double step = 0, multiple = 1;
  // Trace for 340: with power 10 the steps 10, 20, 25 and 50 need 34, 17, 14 and 7 steps, all over
  // four, so power becomes 100 and step 100 needs 4. Because power starts above highest / 40, ten
  // times it always fits within four steps of multiple 1, so the loop runs at most twice.
  while (step == 0) {
    for (const double m : kSteps) {
      if (steps(m * power) <= kMostSteps) {
        step = m * power;
        multiple = m;
        break;
      }
    }
    if (step == 0) power *= 10;
  }
  const int exponent = static_cast<int>(std::lround(std::log10(power)));
  // Decimals follow the step's power, one more for 2.5: step 0.25 (power 0.1) gives 2, so the
  // labels read 0, 0.25, 0.5, 0.75, 1; step 100 gives 0.
  const int decimals = std::max(0, -exponent + (multiple == 2.5 ? 1 : 0));
  ChartAxis axis;
  const int count = static_cast<int>(steps(step));
  // The top is the last tick, at or just above highest: 400 for 340.
  axis.top = count * step;
  for (int i = 0; i <= count; ++i) {
    axis.ticks.push_back(i * step);
    axis.labels.push_back(TickText(i * step, decimals));
  }
  return axis;
}

int Report(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kReportUsage, stdout);
      return kExitOk;
    }
  }
  // port starts at 3306, so port_given, not the port's text, tells whether --port came and whether
  // the diagram may still fill it.
  std::string table, day, out, host, port = "3306", user, database, password, block;
  std::optional<Diagram> diagram;
  bool port_given = false;
  int i = 0;
  // Only a first argument ending in .toml is taken as a diagram; any other first argument is read
  // as an option.
  if (argc > 0 && std::string(argv[0]).ends_with(".toml")) {
    try {
      diagram = LoadDiagram(argv[0]);
    } catch (const DiagramError& e) {
      return Fail(e.what(), kExitUsage);
    }
    i = 1;
  }
  for (; i < argc; ++i) {
    const std::string opt = argv[i];
    // Every option takes a value, so an option at the end without one stops here.
    if (i + 1 >= argc) return Fail(opt + " needs a value (tamrix-host report --help)", kExitUsage);
    const std::string v = argv[++i];
    if (opt == "--block")
      block = v;
    else if (opt == "--table")
      table = v;
    else if (opt == "--day")
      day = v;
    else if (opt == "--out")
      out = v;
    else if (opt == "--host")
      host = v;
    else if (opt == "--port") {
      port = v;
      port_given = true;
    } else if (opt == "--user")
      user = v;
    else if (opt == "--database")
      database = v;
    else if (opt == "--password-env") {
      const char* p = std::getenv(v.c_str());
      password = p != nullptr ? p : "";
    } else {
      return Fail("unknown option " + opt + " (tamrix-host report --help)", kExitUsage);
    }
  }
  // The day is settled and checked before the diagram is read, because a --block table takes its
  // year from the day.
  if (day.empty()) day = Today();
  if (!ValidDay(day)) return Fail("--day: expected a date YYYY-MM-DD", kExitUsage);
  if (diagram) {
    // The block's database and table; without --block the first block's
    // database, which the blocks share unless one names its own.
    const BlockSpec* found = block.empty() ? &diagram->blocks.front() : FindBlock(*diagram, block);
    if (found == nullptr) {
      return Fail("--block " + block + ": no such block in " + diagram->path +
                      " (its blocks: " + BlockNames(*diagram) + ")",
                  kExitUsage);
    }
    const BlockSpec& b = *found;
    std::string block_table;
    // The diagram only fills what the options left open: host, user, password and database when
    // empty, the port when --port was not given. An unset --password-env variable leaves the
    // password empty, so the block's $Pwd then fills it; $Tbl is kept for the derived name.
    for (const TextSpec& t : b.texts) {
      const std::string& pin = t.pins.front();
      if (pin == "$Ip" && host.empty()) host = t.text;
      if (pin == "$Port" && !port_given) port = t.text;
      if (pin == "$Usr" && user.empty()) user = t.text;
      if (pin == "$Pwd" && password.empty()) password = t.text;
      if (pin == "$Serv" && database.empty()) database = t.text;
      if (pin == "$Tbl") block_table = t.text;
    }
    // A block logs into its table name with the year of the reading.
    if (!block.empty() && table.empty()) {
      if (block_table.empty()) {
        return Fail(
            "--block " + block + ": the block names no table (table = \"...\"); give --table",
            kExitUsage);
      }
      // Example: $Tbl "PV" and the day 2026-03-14 give PV_2026; a --table given alongside --block
      // wins over this.
      table = block_table + "_" + day.substr(0, 4);
    }
  } else if (!block.empty()) {
    // Without a diagram --block has nothing to look the block up in.
    return Fail("--block needs the diagram: tamrix-host report DIAGRAM.toml --block NAME",
                kExitUsage);
  }
  // A derived name passes the same check as a given one.
  if (!ValidTableName(table))
    return Fail("--table: expected a table name such as PV_2026", kExitUsage);
  if (out.empty()) return Fail("--out: expected the SVG file to write", kExitUsage);
  if (!ParseInteger(port, 1, 65535)) return Fail("--port: expected 1 to 65535", kExitUsage);
  if (host.empty() || user.empty() || database.empty()) {
    return Fail("no database: give a diagram with [database] or --host, --user, --database",
                kExitUsage);
  }

  mysql::Connection conn;
  mysql::ConnectParams params;
  params.host = host;
  params.port = port;
  params.user = user;
  params.password = password;
  params.database = database;
  if (!conn.Connect(params)) return Fail("cannot connect: " + conn.error(), kExitFailure);
  DayChart chart;
  std::string error;
  // The connection is closed whether or not the read worked, before its outcome is looked at.
  const bool read = ReadDayChart(conn, table, day, chart, error);
  conn.Quit();
  if (!read) return Fail(error, kExitFailure);
  // The file is truncated and written whole; flushing before the check lets a write error show in
  // the stream's state.
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << DayChartSvg(table, day, chart);
  file.flush();
  if (!file) return Fail(out + ": cannot be written", kExitFailure);
  // The same TooFew text the chart shows is appended to the stdout line after "; ".
  const std::string few = TooFew(chart.rows);
  std::printf("%s: %zu rows of %s on %s%s\n", out.c_str(), chart.rows.size(), table.c_str(),
              day.c_str(), few.empty() ? "" : ("; " + few).c_str());
  return kExitOk;
}

}  // namespace tamrix::host
