/*
 * Draws one day of a logged MySQL table as an SVG chart for the report command. Report takes the
 * connection from a diagram's first block and the options, checks the table name, day, port and
 * connection texts, then asks the server for the table's columns to tell an inverter table from a
 * meter table. It selects that day's rows, turns each into a Sample of seconds since midnight and
 * three numbers, and hands them to Svg. Svg builds the frame, the lines and the title from the
 * chart's ChartColumns, whose names come from the plug-in catalogue once, at first use.
 */
#include "host/report.h"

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
#include "host/catalogue.h"
#include "host/diagram.h"
#include "host/runner.h"

namespace tamrix::host {

namespace {

constexpr const char kReportUsage[] =
    "usage: tamrix-host report [DIAGRAM.toml] --table NAME --day YYYY-MM-DD --out FILE.svg\n"
    "       [--host H] [--port P] [--user U] [--database D] [--password-env VAR]\n"
    "  draws one day of a logged table: AC power (PAC) with the day's energy for an\n"
    "  inverter table, delivered and returned power (M170, M270) with the tariff\n"
    "  periods (Tar) for a meter table. The connection comes from the diagram's\n"
    "  [database] table, or the options (the password from the variable VAR).\n";

// One selected row: the seconds from TIME_TO_SEC and the three chart columns, each read with
// strtod and 0 where the server sent NULL.
struct Sample {
  double seconds;  // since midnight
  // For an inverter c holds 0, since its third selected column is the literal 0.
  double a, b, c;  // inverter: PAC, EToday; meter: M170, M270, Tar
};

// The columns a chart draws, taken from the blocks' values by what they measure:
// an inverter's power and its first energy counter (the day's); a meter's
// first two powers (delivered, returned) and its first text (the tariff).
struct ChartColumns {
  // Each name is placed bare into the SELECT list and also serves as the polyline's id.
  std::string a, b, c;
};

// Returns the key of the nth catalogue value of the plug-in that has the given quantity, counting
// only values of that quantity: nth 1 with kPower passes the first power value and returns the
// second. With fewer matches the result is an empty string.
std::string KeyOf(std::string_view plugin, Quantity quantity, std::size_t nth) {
  const PluginDescription* d = Describe(plugin);
  for (const CatalogueValue& v : d->values) {
    if (v.quantity == quantity && nth-- == 0) return std::string(v.key);
  }
  return {};
}

// Built on the first call and kept; the literal "0" as third column keeps the SELECT at four
// columns for both kinds of table.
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

// The table name goes into the queries between backticks, so only ASCII letters, digits, _ and $
// are let through, 1 to 64 characters.
bool ValidName(const std::string& s) {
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

// A round upper bound for the y axis: 1, 2 or 5 times a power of ten.
double NiceMax(double v) {
  // Zero or less, an empty day included, gives 1, so Y never divides by zero.
  if (v <= 0) return 1;
  // p is the power of ten at or below v: for 340, p is 100; 340 is above 100 and 200 but within
  // 500, so the axis ends at 500.
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (v <= m * p) return m * p;
  }
  return 10 * p;
}

// The image is 900 by 420; the plot is the 810 by 320 box inside the margins, its top-left corner
// at (70, 50).
constexpr double kWidth = 900, kHeight = 420, kLeft = 70, kRight = 20, kTop = 50, kBottom = 50;
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;

// Maps seconds since midnight across the plot: 0 to x 70, 43200 to 475, 86400 to 880.
double X(double seconds) {
  return kLeft + kPlotW * seconds / 86400.0;
}
// Maps a value to y with 0 on the plot's bottom line (370) and max on its top (50); callers pass a
// max at or above every drawn value.
double Y(double v, double max) {
  return kTop + kPlotH * (1 - v / max);
}

// Joins one "x,y " pair per row with one decimal, reading the value through the member pointer, so
// the same routine draws field a or b.
std::string Polyline(const std::vector<Sample>& rows, double Sample::*field, double max,
                     const std::string& id, const char* colour) {
  std::string points;
  for (const Sample& s : rows) {
    points += Fixed(X(s.seconds), 1) + "," + Fixed(Y(s.*field, max), 1) + " ";
  }
  return std::string("<polyline id=\"") + id + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

// Grey hour lines and labels every 3 hours from 00:00 to 24:00, five value lines at 0, a quarter,
// a half, three quarters and max, the unit above the axis, and the border last so it lies over the
// grid.
std::string Frame(double max, const std::string& unit) {
  std::string s;
  for (int h = 0; h <= 24; h += 3) {
    const double x = X(h * 3600.0);
    s += "<line x1=\"" + Fixed(x, 1) + "\" y1=\"" + Fixed(kTop, 1) + "\" x2=\"" + Fixed(x, 1) +
         "\" y2=\"" + Fixed(kTop + kPlotH, 1) + "\" stroke=\"#ddd\"/>\n";
    s += "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(kTop + kPlotH + 18, 1) +
         "\" text-anchor=\"middle\">" + (h < 10 ? "0" : "") + std::to_string(h) + ":00</text>\n";
  }
  for (int i = 0; i <= 4; ++i) {
    const double v = max * i / 4, y = Y(v, max);
    s += "<line x1=\"" + Fixed(kLeft, 1) + "\" y1=\"" + Fixed(y, 1) + "\" x2=\"" +
         Fixed(kLeft + kPlotW, 1) + "\" y2=\"" + Fixed(y, 1) + "\" stroke=\"#ddd\"/>\n";
    // Labels below 10 keep one decimal, larger ones none: an axis to 500 reads 0, 125, 250, 375,
    // 500.
    s += "<text x=\"" + Fixed(kLeft - 6, 1) + "\" y=\"" + Fixed(y + 4, 1) +
         "\" text-anchor=\"end\">" + Fixed(v, v < 10 ? 1 : 0) + "</text>\n";
  }
  s += "<text x=\"" + Fixed(kLeft - 6, 1) + "\" y=\"" + Fixed(kTop - 10, 1) +
       "\" text-anchor=\"end\">" + unit + "</text>\n";
  s += "<rect x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" +
       Fixed(kPlotW, 1) + "\" height=\"" + Fixed(kPlotH, 1) +
       "\" fill=\"none\" stroke=\"#444\"/>\n";
  return s;
}

// Builds the whole document; the meter branch draws its tariff bands before the frame so the grid
// and the lines lie on top of them.
std::string Svg(const std::string& table, const std::string& day, bool meter,
                const std::vector<Sample>& rows) {
  std::string body;
  std::string title = Xml(table) + ", " + day;
  const ChartColumns& col = meter ? MeterChart() : InverterChart();
  if (!meter) {
    // max sets the axis, counter keeps the highest reading of the inverter's day counter, and
    // energy integrates PAC over the day.
    double max = 0, energy = 0, counter = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      max = std::max(max, rows[i].a);
      counter = std::max(counter, rows[i].b);
      if (i > 0) {  // trapezoids of PAC over time: Wh
        // Example: 600 W and then 1200 W an hour later add (600 + 1200) / 2 × 3600 / 3600 = 900
        // Wh, shown as 0.90 kWh.
        energy += (rows[i].a + rows[i - 1].a) / 2 * (rows[i].seconds - rows[i - 1].seconds) / 3600;
      }
    }
    max = NiceMax(max);
    body += Frame(max, "W");
    body += Polyline(rows, &Sample::a, max, col.a, "#d97706");
    title += ": AC power (" + col.a + "). Energy of the day " + Fixed(counter, 2) +
             " kWh (inverter's counter), " + Fixed(energy / 1000, 2) + " kWh from " + col.a;
  } else {
    double max = 0;
    // Both powers share one axis, so the higher of delivered and returned sets it.
    for (const Sample& s : rows) max = std::max({max, s.a, s.b});
    max = NiceMax(max);
    // Tariff periods behind the lines: each sample's tariff until the next sample.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      // Only a tariff of exactly 1 is drawn as tariff 1 (blue); any other value, a NULL read as 0
      // included, is tariff 2. The last sample has no following one and gets no band.
      const bool low = rows[i].c == 1;
      body += "<rect class=\"tariff" + std::string(low ? "1" : "2") + "\" x=\"" +
              Fixed(X(rows[i].seconds), 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" +
              Fixed(X(rows[i + 1].seconds) - X(rows[i].seconds), 2) + "\" height=\"" +
              Fixed(kPlotH, 1) + "\" fill=\"" + (low ? "#dbeafe" : "#fef3c7") + "\"/>\n";
    }
    body += Frame(max, "W");
    body += Polyline(rows, &Sample::a, max, col.a, "#dc2626");
    body += Polyline(rows, &Sample::b, max, col.b, "#16a34a");
    body += "<text x=\"" + Fixed(kLeft + kPlotW, 1) + "\" y=\"" + Fixed(kHeight - 12, 1) +
            "\" text-anchor=\"end\"><tspan fill=\"#dc2626\">delivered (" + col.a +
            ")</tspan>  <tspan fill=\"#16a34a\">returned (" + col.b +
            ")</tspan>  <tspan fill=\"#2563eb\">blue: "
            "tariff 1</tspan>  <tspan fill=\"#b45309\">yellow: tariff 2</tspan></text>\n";
    title += ": delivered and returned power, tariff periods";
  }
  // Frame and polylines are still drawn, without points, and the note sits in the middle of the
  // image.
  if (rows.empty()) {
    body += "<text x=\"450\" y=\"220\" text-anchor=\"middle\">no rows on this day</text>\n";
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

}  // namespace

// --help is looked for first, so it works even among options that would otherwise fail.
int Report(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kReportUsage, stdout);
      return kExitOk;
    }
  }
  std::string table, day, out, host, port = "3306", user, database, password;
  int i = 0;
  // Only a first argument ending in .toml is taken as a diagram; any other first argument is read
  // as an option.
  if (argc > 0 && std::string(argv[0]).ends_with(".toml")) {
    try {
      const Diagram d = LoadDiagram(argv[0]);
      // The shared connection: the first block's database texts.
      for (const TextSpec& t : d.blocks.front().texts) {
        const std::string& pin = t.pins.front();
        if (pin == "$Ip") host = t.text;
        if (pin == "$Port") port = t.text;
        if (pin == "$Usr") user = t.text;
        if (pin == "$Pwd") password = t.text;
        if (pin == "$Serv") database = t.text;
      }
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
    if (opt == "--table")
      table = v;
    else if (opt == "--day")
      day = v;
    else if (opt == "--out")
      out = v;
    else if (opt == "--host")
      host = v;
    else if (opt == "--port")
      port = v;
    else if (opt == "--user")
      user = v;
    else if (opt == "--database")
      database = v;
    else if (opt == "--password-env") {
      const char* p = std::getenv(v.c_str());
      // An unset variable gives an empty password rather than an error.
      password = p != nullptr ? p : "";
    } else {
      return Fail("unknown option " + opt + " (tamrix-host report --help)", kExitUsage);
    }
  }
  // The checks run in this order and the first that fails names its option; the port stays 3306
  // unless given.
  if (!ValidName(table)) return Fail("--table: expected a table name such as PV_2026", kExitUsage);
  if (!ValidDay(day)) return Fail("--day: expected a date YYYY-MM-DD", kExitUsage);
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
  // The first field of each row of SHOW COLUMNS is a column name, and the power column's name
  // tells the kinds of table apart.
  const auto columns = conn.Query("SHOW COLUMNS FROM `" + table + "`");
  if (!columns.ok) {
    // The server's own message when it sent one, else the client's error text.
    const std::string why = columns.server_error ? columns.error.message : conn.error();
    conn.Quit();
    return Fail(table + ": " + why, kExitFailure);
  }
  bool inverter = false, meter = false;
  for (const auto& row : columns.result.rows) {
    if (!row.empty() && row[0] == InverterChart().a) inverter = true;
    if (!row.empty() && row[0] == MeterChart().a) meter = true;
  }
  if (!inverter && !meter) {
    conn.Quit();
    return Fail(table + ": neither an inverter table (" + InverterChart().a +
                    ") nor a meter table (" + MeterChart().a + ")",
                kExitFailure);
  }
  // A table that has both power columns is charted as a meter.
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
  // The connection is closed before the result is looked at; its rows are already held in result.
  conn.Quit();
  if (!result.ok) {
    return Fail(table + ": " + (result.server_error ? result.error.message : conn.error()),
                kExitFailure);
  }
  std::vector<Sample> rows;
  for (const auto& r : result.result.rows) {
    // Rows with fewer than four fields or no time are skipped; a NULL value reads as 0, and so
    // does text strtod cannot read.
    if (r.size() < 4 || !r[0]) continue;
    const auto num = [](const std::optional<std::string>& c) {
      return c ? std::strtod(c->c_str(), nullptr) : 0.0;
    };
    rows.push_back(Sample{num(r[0]), num(r[1]), num(r[2]), num(r[3])});
  }
  // The file is truncated and written whole; flushing before the check lets a write error show in
  // the stream's state.
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << Svg(table, day, meter, rows);
  file.flush();
  if (!file) return Fail(out + ": cannot be written", kExitFailure);
  // On success one line on stdout names the file, the row count, the table and the day.
  std::printf("%s: %zu rows of %s on %s\n", out.c_str(), rows.size(), table.c_str(), day.c_str());
  return kExitOk;
}

}  // namespace tamrix::host
