// The pages of the web site, made from the latest readings and from the
// blocks' logged tables; no server here (posix_web.cpp serves them).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/block/number_text.h"
#include "core/mysql/client.h"
#include "host/outputs/web/web.h"
#include "host/run/report.h"

namespace tamrix::host {

namespace {

// Builds every HTTP response of the web site, from the latest readings held in memory and from the
// blocks' MySQL tables. Update stores a block's reading under a mutex with a rising version and
// wakes waiters; Events waits for a version newer than the caller's and formats server-sent events
// from it. House, Blocks and Metrics render a snapshot of those readings. Day, Month, Chart and
// Rows first pass Unreadable and a date check, then query the year's table, base_YYYY. CounterSink
// keeps each day's first, last and highest counters, which DayTotals and MeterTotals turn into the
// Totals of a day or a month.
std::string Fixed(double v, int decimals) {
  char b[64];
  // Non-finite values print as 0, so NaN or infinity never reaches HTML, SVG or metrics text;
  // Fixed(1.5, 2) gives "1.50".
  std::snprintf(b, sizeof b, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
  return b;
}

// "energy_delivered_tariff1" as "energy delivered tariff1".
std::string Label(std::string_view key) {
  std::string s(key);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// A block's text as one line of a Prometheus label value.
std::string LabelValue(std::string_view s) {
  // Backslash, double quote and line feed are escaped as the Prometheus text format needs; every
  // other byte passes through, so a"b becomes a\"b.
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A missing parameter reads as the empty string, so callers treat absent and empty alike; Day and
// Month take empty to mean today.
std::string Arg(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

WebResponse Text(int status, std::string body) {
  // The body gets a trailing line feed, and the last field, the download file name, stays empty.
  return WebResponse{status, "text/plain; charset=utf-8", std::move(body) + "\n", ""};
}

// The page around `body`: the stylesheet and the script from this server.
std::string Page(const std::string& title, const std::string& body) {
  // Only the title is escaped here; `body` goes in as it is, so callers escape their own text. The
  // deferred script runs after the body is parsed, so it can find #live and the data-block
  // elements.
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         Html(title) +
         "</title><link rel=\"stylesheet\" href=\"/style.css\">"
         "<script src=\"/app.js\" defer></script></head>\n<body>\n" +
         body + "</body></html>\n";
}

// Today's local date, YYYY-MM-DD.
std::string Today() {
  // Takes the first ten characters of TimeStamp(), which this relies on to begin with the local
  // date.
  return TimeStamp().substr(0, 10);
}

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
long long DaysFromCivil(int y, int m, int d) {
  // Shifting the year so that March is month 0 puts February's leap day at the end of a year; an
  // era is 400 years, or 146097 days, floored for negative years. Example for 1970-03-01: era 4,
  // yoe 370, doy 0, doe 135139, and 584388 + 135139 - 719468 = 59.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
// The inverse of DaysFromCivil: CivilFromDays(59) gives "1970-03-01", zero-padded as YYYY-MM-DD.
std::string CivilFromDays(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02u", y, m, d);
  return b;
}
long long DayNumber(const std::string& day) {
  // Parses fixed positions 0-3, 5-6 and 8-9 without checking them; atoi reads anything that is not
  // a digit as 0, so callers pass text that is already validated.
  return DaysFromCivil(std::atoi(day.substr(0, 4).c_str()), std::atoi(day.substr(5, 2).c_str()),
                       std::atoi(day.substr(8, 2).c_str()));
}
// A day that exists: 2026-02-30 does not.
bool RealDay(const std::string& day) {
  // ValidDay is checked first, so DayNumber only parses accepted text. The round trip rejects
  // dates that DaysFromCivil rolls over: 2026-02-30 counts as 2026-03-02 and prints back
  // differently.
  return ValidDay(day) && CivilFromDays(DayNumber(day)) == day;
}
bool ValidMonth(const std::string& month) {
  // The length check rejects "2026-2" and anything after the month before "-01" is appended.
  return month.size() == 7 && RealDay(month + "-01");
}
std::string NextMonth(const std::string& month) {
  // Any month has 28 to 31 days, so the first plus 31 always lands in the next month: 2026-02-01 +
  // 31 is 2026-03-04, giving "2026-03".
  return CivilFromDays(DayNumber(month + "-01") + 31).substr(0, 7);
}
std::string PreviousMonth(const std::string& month) {
  // The day before the first is in the previous month: 2026-01-01 - 1 is 2025-12-31, giving
  // "2025-12".
  return CivilFromDays(DayNumber(month + "-01") - 1).substr(0, 7);
}

std::string DayLink(const std::string& block, const std::string& day) {
  // The block name is percent-encoded; the day and the month go in as they are, so only validated
  // dates may be passed.
  return "/day?block=" + UrlArgument(block) + "&date=" + day;
}
std::string MonthLink(const std::string& block, const std::string& month) {
  return "/month?block=" + UrlArgument(block) + "&month=" + month;
}

// The columns a block's totals come from, by what its values measure: a
// meter's four energy counters (delivered T1, T2, returned T1, T2) and its
// gas; an inverter's first energy value, the day's own counter.
struct TotalColumns {
  // True only for a P1 bridge. It decides both how totals are computed (first and last counters
  // against highest) and which rows the pages show.
  bool meter = false;
  // Energy keys in catalogue order. Their positions 0 to 3 are what MeterTotals reads as delivered
  // T1, T2 and returned T1, T2.
  std::vector<std::string> energy;
  std::string gas;
};
TotalColumns ColumnsOf(const PluginDescription& d) {
  TotalColumns c;
  for (const CatalogueValue& v : d.values) {
    if (v.quantity == Quantity::kEnergy) c.energy.emplace_back(v.key);
    // Only the first gas value of the catalogue is kept.
    if (v.quantity == Quantity::kGas && c.gas.empty()) c.gas = std::string(v.key);
  }
  c.meter = d.device == Device::kP1Bridge;
  if (c.meter) {
    // A meter keeps at most four energy columns; anything else keeps one and no gas, so an
    // inverter's SELECT reads a single counter.
    c.energy.resize(std::min<std::size_t>(c.energy.size(), 4));
  } else {
    c.energy.resize(std::min<std::size_t>(c.energy.size(), 1));
    c.gas.clear();
  }
  return c;
}

// First and last counters of each day (a meter), or the day's highest (an
// inverter's own day counter, which starts again every morning).
struct DayCounters {
  // One value per SELECTed counter column, in the order ReadCounters names them.
  std::vector<double> first, last, highest;
  int rows = 0;
};

class CounterSink : public mysql::RowSink {
 public:
  explicit CounterSink(std::size_t columns) : columns_(columns) {}
  void Row(std::span<const std::optional<std::string>> cells) override {
    // A row must hold DatumTijd plus exactly one cell per counter column, and a non-null time; any
    // other row is skipped. The day is the first ten characters of DatumTijd.
    if (cells.size() != columns_ + 1 || !cells[0]) return;
    const std::string day = cells[0]->substr(0, 10);
    DayCounters& d = days[day];
    std::vector<double> v;
    for (std::size_t i = 1; i < cells.size(); ++i)
      v.push_back(cells[i] ? std::strtod(cells[i]->c_str(), nullptr) : 0.0);
    // The first row of a day sets `first` and `highest`. `last` is overwritten by every row, so
    // rows must arrive in time order, which the ORDER BY in ReadCounters gives.
    if (d.rows++ == 0) {
      d.first = v;
      d.highest = v;
    }
    for (std::size_t i = 0; i < v.size(); ++i) d.highest[i] = std::max(d.highest[i], v[i]);
    d.last = std::move(v);
  }
  // Keyed by YYYY-MM-DD text, so the map's order is date order; Month relies on begin() and
  // rbegin() being the first and last days.
  std::map<std::string, DayCounters> days;

 private:
  std::size_t columns_;
};

mysql::ConnectParams ParamsOf(const WebTable& t) {
  mysql::ConnectParams p;
  p.host = t.host;
  p.port = t.port;
  p.user = t.user;
  p.password = t.password;
  p.database = t.database;
  // A page waits for its table; a server that does not answer gets its error sooner.
  p.connect_timeout_ms = 5000;
  p.read_timeout_ms = 15000;
  return p;
}

// Runs `sql` on the block's database; false with `error`. A missing table is
// no error: `missing` says so.
bool Query(const WebTable& t, const std::string& sql, mysql::RowSink* sink,
           mysql::QueryResult& result, bool& missing, std::string& error) {
  // A new connection is opened for each query and closed right after, so no connection is shared
  // between requests.
  mysql::Connection conn;
  if (!conn.Connect(ParamsOf(t))) {
    error = "the database " + t.host + ":" + t.port + " cannot be reached: " + conn.error();
    return false;
  }
  mysql::ResultLimits limits;
  // At most 200000 rows and 64 MiB (64 << 20 bytes) per result.
  limits.max_rows = 200000;
  limits.max_bytes = 64u << 20;
  result = conn.Query(sql, limits, sink);
  conn.Quit();
  // MySQL error 1146 is "table doesn't exist": it returns true with `missing` set and no rows,
  // rather than an error.
  if (!result.ok && result.server_error && result.error.code == 1146) {
    missing = true;
    return true;
  }
  if (!result.ok) {
    // A server error carries its own message; anything else, such as a broken connection, uses the
    // connection's error text.
    error = result.server_error ? result.error.message : conn.error();
    return false;
  }
  return true;
}

// The block's table of `day`'s year: "PV_2026".
std::string TableOf(const WebBlock& b, const std::string& day) {
  // The year is the first four characters of `day`. A range read through it must stay within one
  // year's table, as ReadCounters takes the table from `from`.
  return b.table.base + "_" + day.substr(0, 4);
}

// The counters of each day in [from, to) of the block's table.
bool ReadCounters(const WebBlock& b, const TotalColumns& c, const std::string& from,
                  const std::string& to, CounterSink& sink, std::string& error) {
  std::string fields;
  // Column names come from the plug-in's catalogue, quoted in backticks. The dates are put into
  // the SQL as literals, so callers pass only validated days.
  for (const std::string& e : c.energy) fields += ", `" + e + "`";
  if (!c.gas.empty()) fields += ", `" + c.gas + "`";
  const std::string sql = "SELECT DatumTijd" + fields + " FROM `" + TableOf(b, from) +
                          "` WHERE DatumTijd >= '" + from + "' AND DatumTijd < '" + to +
                          "' ORDER BY DatumTijd";
  mysql::QueryResult result;
  bool missing = false;
  // `missing` is not looked at, so a table not there yet reads as no rows, and the page shows zero
  // totals.
  return Query(b.table, sql, &sink, result, missing, error);
}

// What a day or month of a block adds up to.
struct Totals {
  bool meter = false;
  // Meter counters are differences of first and last counters; `yield` is an inverter's kWh.
  double import1 = 0, import2 = 0, export1 = 0, export2 = 0, gas = 0, yield = 0;
  bool has_gas = false;
  int rows = 0;
  double cost(const PriceSpec& p) const {
    // Delivered energy at its tariff prices, minus returned energy at the export price, plus gas.
    // Example: 3 kWh at 0.30, 2 kWh at 0.25, 1 kWh returned at 0.10 and 1 m³ gas at 1.20 cost 0.90
    // + 0.50 - 0.10 + 1.20 = 2.50.
    return import1 * p.t1 + import2 * p.t2 - (export1 + export2) * p.exported + gas * p.gas;
  }
};

// From the first and last counter in `first` and `last` (a meter).
void MeterTotals(const std::vector<double>& first, const std::vector<double>& last, Totals& t) {
  const auto diff = [&](std::size_t i) {
    // An index beyond either vector gives 0, so a meter without a gas column has 0 gas.
    return i < first.size() && i < last.size() ? last[i] - first[i] : 0.0;
  };
  t.import1 = diff(0);
  t.import2 = diff(1);
  t.export1 = diff(2);
  t.export2 = diff(3);
  t.gas = diff(4);
}

Totals DayTotals(const TotalColumns& c, const DayCounters& d) {
  Totals t;
  t.meter = c.meter;
  t.rows = d.rows;
  t.has_gas = !c.gas.empty();
  // A day without rows keeps every amount at 0 but still carries `meter` and `has_gas`, so its
  // table shows the same rows.
  if (d.rows == 0) return t;
  if (c.meter)
    MeterTotals(d.first, d.last, t);
  else if (!d.highest.empty())
    t.yield = d.highest[0];
  return t;
}

std::string TotalsTable(const Totals& t, const std::optional<PriceSpec>& prices) {
  std::string s = "<table class=\"totals\">\n";
  const auto row = [&](const char* id, const std::string& label, double v, const char* unit,
                       int decimals) {
    // Each value cell has a data-total id naming what it holds. The label is escaped here; the
    // units are fixed literals, apart from the currency, which is escaped by the caller.
    s += std::string("<tr><th>") + Html(label) + "</th><td class=\"num\" data-total=\"" + id +
         "\">" + Fixed(v, decimals) + "</td><td>" + unit + "</td></tr>\n";
  };
  if (t.meter) {
    row("import_t1", "delivered, tariff 1", t.import1, "kWh", 2);
    row("import_t2", "delivered, tariff 2", t.import2, "kWh", 2);
    row("import", "delivered", t.import1 + t.import2, "kWh", 2);
    row("export_t1", "returned, tariff 1", t.export1, "kWh", 2);
    row("export_t2", "returned, tariff 2", t.export2, "kWh", 2);
    row("export", "returned", t.export1 + t.export2, "kWh", 2);
    if (t.has_gas) row("gas", "gas", t.gas, "m³", 2);
    // The temporary string from Html lives until the end of the full call, so its c_str() stays
    // valid while the row is written.
    if (prices) row("cost", "cost", t.cost(*prices), Html(prices->currency).c_str(), 2);
  } else {
    row("yield", "yield", t.yield, "kWh", 2);
  }
  return s + "</table>\n";
}

std::string Nav(const std::vector<std::pair<std::string, std::string>> links) {
  std::string s = "<nav>";
  for (const auto& [href, text] : links)
    s += "<a href=\"" + Html(href) + "\">" + Html(text) + "</a>";
  return s + "</nav>\n";
}

// A block the day and month pages can read: known, and logging to a table.
const char* Unreadable(const WebBlock* b) {
  // Returns nullptr for a block the day and month pages can read, and otherwise the reason, which
  // the pages send as a 404 body.
  if (b == nullptr) return "no such block";
  if (b->description == nullptr) return "the host does not know this block's plug-in";
  if (b->table.base.empty() || b->table.host.empty() || b->table.database.empty())
    return "this block logs to no table (table and [database] in the diagram)";
  // The base is checked with a four-digit year suffix, the shape every name from TableOf has.
  if (!ValidTableName(b->table.base + "_2026")) return "this block's table name is no identifier";
  return nullptr;
}

}  // namespace

// Escapes the five characters that matter in HTML text and in attribute values quoted with either
// quote.
std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps letters, digits and "-_.~" and writes every other byte as %XX in upper-case hex, so "a
// b/c" becomes "a%20b%2Fc". Each byte of a multi-byte UTF-8 character is encoded on its own.
std::string UrlArgument(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer one is looked at, whatever matches.
  const std::size_t n = std::max(a.size(), b.size());
  // Different lengths start `diff` at 1, so "ab" and "ab" followed by a zero byte differ even
  // though the zero padding matches.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

WebReading ReadingOf(const WebBlock& block, const StepView& view, bool up, std::string status,
                     long long spool) {
  WebReading r;
  r.block = block.name;
  r.step = view.step;
  r.time = IsoTimeStamp();
  r.unix_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.up = up;
  r.status = std::move(status);
  r.spool = spool;
  r.outputs = "{";
  r.units = "{";
  for (const ShownOutput& o : view.outputs) {
    const std::string json = JsonValue(o);
    // size() > 1 means something follows the opening brace, so a comma goes before every entry but
    // the first.
    if (r.outputs.size() > 1) r.outputs += ',';
    r.outputs += JsonString(o.name) + ":" + json;
    if (!o.unit.empty()) {
      if (r.units.size() > 1) r.units += ',';
      r.units += JsonString(o.name) + ":" + JsonString(o.unit);
    }
    const CatalogueValue* v = block.description ? block.description->Find(o.name) : nullptr;
    // With a known plug-in, only outputs whose catalogue entry has a topic become values; without
    // a description, every output does, keyed by its own name.
    if (block.description != nullptr && (v == nullptr || v->topic.empty())) continue;
    WebValue w;
    w.key = v ? std::string(v->topic) : o.name;
    w.pin = o.name;
    w.unit = std::string(o.unit);
    w.json = json;
    // The page shows a number as the JSON gives it, a text as it is.
    w.text = json == "null" ? std::string() : json.front() == '"' ? o.value : json;
    // A metric is a non-null number whose catalogue entry is not text; an output with no catalogue
    // entry is never one.
    w.metric =
        v != nullptr && v->quantity != Quantity::kText && json != "null" && json.front() != '"';
    r.values.push_back(std::move(w));
  }
  r.outputs += '}';
  r.units += '}';
  return r;
}

WebSite::WebSite(std::vector<WebBlock> blocks, std::optional<PriceSpec> prices)
    : blocks_(std::move(blocks)), prices_(std::move(prices)) {}

void WebSite::Update(WebReading reading) {
  {
    const std::lock_guard lock(mu_);
    Latest& l = latest_[reading.block];
    l.reading = std::move(reading);
    // One counter across all blocks: each update gets a higher version than any before it, which
    // is what Events compares against.
    l.version = ++version_;
  }
  // Waiters are woken after the lock is released.
  cv_.notify_all();
}

void WebSite::Stop() {
  {
    const std::lock_guard lock(mu_);
    // Every waiter in Events wakes and returns an empty string.
    stop_ = true;
  }
  cv_.notify_all();
}

std::map<std::string, WebSite::Latest> WebSite::Snapshot() const {
  // A copy taken under the lock, so pages render without holding the mutex.
  const std::lock_guard lock(mu_);
  return latest_;
}

std::string WebSite::Events(std::uint64_t& seen, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Waits up to `wait` for an update newer than `seen` or for Stop. A timeout with nothing new
  // falls through and returns an empty string, as Stop does.
  cv_.wait_for(lock, wait, [&] { return stop_ || version_ > seen; });
  if (stop_) return {};
  std::string events;
  for (const auto& [name, l] : latest_) {
    // Only blocks updated since `seen` are sent. With `seen` 5, and block A at version 6 and B at
    // 4, only A's event goes out. A caller starting at 0 gets every stored reading.
    if (l.version <= seen) continue;
    const WebReading& r = l.reading;
    std::string values;
    for (const WebValue& v : r.values)
      values += (values.empty() ? "" : ",") + JsonString(v.key) + ":" + JsonString(v.text);
    // The fields are the ones app.js reads: block, time, up, status, and values from key to text.
    events += "event: reading\ndata: {\"block\":" + JsonString(r.block) +
              ",\"time\":" + JsonString(r.time) + ",\"up\":" + (r.up ? "true" : "false") +
              ",\"status\":" + JsonString(r.status) + ",\"values\":{" + values + "}}\n\n";
  }
  // Advancing `seen` to the newest version means the next call sends only later updates.
  seen = version_;
  return events;
}

const WebBlock* WebSite::Find(const std::string& name) const {
  for (const WebBlock& b : blocks_) {
    // The first block with that name is returned, and nullptr when none has it.
    if (b.name == name) return &b;
  }
  return nullptr;
}

WebResponse WebSite::Get(std::string_view path,
                         const std::map<std::string, std::string>& query) const {
  // Paths must match exactly; a query is passed only to the pages that use one, and every other
  // path gets 404.
  if (path == "/") return House();
  if (path == "/api/v1/blocks") return Blocks();
  if (path == "/metrics") return Metrics();
  if (path == "/day") return Day(query);
  if (path == "/month") return Month(query);
  if (path == "/chart.svg") return Chart(query);
  if (path == "/api/v1/rows.csv") return Rows(query);
  if (path == "/app.js")
    return WebResponse{200, "text/javascript; charset=utf-8", std::string(WebScript()), ""};
  if (path == "/style.css")
    return WebResponse{200, "text/css; charset=utf-8", std::string(WebStyle()), ""};
  return Text(404, "not found");
}

WebResponse WebSite::House() const {
  const auto latest = Snapshot();
  const std::string today = Today();
  std::string body =
      "<header><h1>The house now</h1><p id=\"live\" class=\"conn\">not live</p></header>\n"
      "<main>\n";
  // Every configured block gets a card, in configuration order, even before its first reading.
  for (const WebBlock& b : blocks_) {
    const auto l = latest.find(b.name);
    const WebReading* r = l == latest.end() ? nullptr : &l->second.reading;
    const std::string name = Html(b.name);
    // The data-block, data-field and data-key attributes are what app.js uses to replace these
    // texts live. The name is escaped here, and the browser unescapes it again, so dataset.block
    // equals the event's block.
    body += "<section class=\"card\"><h2>" + name + "</h2>\n<p class=\"meta\">" + Html(b.plugin) +
            " · <span data-block=\"" + name + "\" data-field=\"status\">" +
            Html(r ? r->status : "no reading yet") +
            "</span></p>\n<p class=\"meta\">last reading " + "<time data-block=\"" + name +
            "\" data-field=\"time\">" + Html(r ? r->time : "-") + "</time></p>\n<dl>\n";
    if (r != nullptr) {
      for (const WebValue& v : r->values) {
        body += "<div><dt>" + Html(Label(v.key)) + "</dt><dd><span class=\"num\" data-block=\"" +
                name + "\" data-key=\"" + Html(v.key) + "\">" + Html(v.text) + "</span>" +
                (v.unit.empty() ? "" : " <span class=\"unit\">" + Html(v.unit) + "</span>") +
                "</dd></div>\n";
      }
    }
    body += "</dl>\n";
    // The today and this-month links appear only for blocks that Day and Month can read.
    if (!Unreadable(&b)) {
      body += Nav({{DayLink(b.name, today), "today"},
                   {MonthLink(b.name, today.substr(0, 7)), "this month"}});
    }
    body += "</section>\n";
  }
  body += "</main>\n";
  return WebResponse{200, "text/html; charset=utf-8", Page("tamrix: the house now", body), ""};
}

WebResponse WebSite::Blocks() const {
  const auto latest = Snapshot();
  std::string json = "{\"blocks\":[";
  bool first = true;
  for (const WebBlock& b : blocks_) {
    if (!first) json += ',';
    first = false;
    json += "{\"block\":" + JsonString(b.name) + ",\"plugin\":" + JsonString(b.plugin);
    const auto l = latest.find(b.name);
    if (l == latest.end()) {
      // A block without a reading lists only its name, its plug-in and step 0.
      json += ",\"step\":0}";
      continue;
    }
    const WebReading& r = l->second.reading;
    json += ",\"step\":" + std::to_string(r.step) + ",\"time\":" + JsonString(r.time) +
            ",\"up\":" + (r.up ? "true" : "false") + ",\"status\":" + JsonString(r.status);
    // A negative spool means none, so spool_rows is left out.
    if (r.spool >= 0) json += ",\"spool_rows\":" + std::to_string(r.spool);
    // `outputs` and `units` are already JSON objects, and each value's `json` is a JSON value, so
    // they go in unquoted.
    json += ",\"outputs\":" + r.outputs + ",\"units\":" + r.units + ",\"values\":[";
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      const WebValue& v = r.values[i];
      json += std::string(i ? "," : "") + "{\"key\":" + JsonString(v.key) +
              ",\"pin\":" + JsonString(v.pin) + ",\"unit\":" + JsonString(v.unit) +
              ",\"value\":" + v.json + "}";
    }
    json += "]}";
  }
  json += "]}\n";
  return WebResponse{200, "application/json", std::move(json), ""};
}

WebResponse WebSite::Metrics() const {
  const auto latest = Snapshot();
  std::string s;
  const auto family = [&](const std::string& name, const std::string& type,
                          const std::string& help) {
    s += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  family("tamrix_up", "gauge", "1 while the block's last reading was good");
  for (const WebBlock& b : blocks_) {
    const auto l = latest.find(b.name);
    // Every configured block gets tamrix_up, 0 until its first good reading. The families below
    // list only blocks that have a reading, in name order.
    const bool up = l != latest.end() && l->second.reading.up;
    s += "tamrix_up{block=\"" + LabelValue(b.name) + "\"} " + (up ? "1" : "0") + "\n";
  }
  family("tamrix_spool_rows", "gauge",
         "Rows waiting in the plug-in's spool for the block's table (1000 at most are counted)");
  for (const auto& [name, l] : latest) {
    if (l.reading.spool >= 0)
      s += "tamrix_spool_rows{block=\"" + LabelValue(name) + "\"} " +
           std::to_string(l.reading.spool) + "\n";
  }
  family("tamrix_last_reading_timestamp_seconds", "gauge",
         "When the block's last reading was made, in seconds since 1970");
  for (const auto& [name, l] : latest) {
    s += "tamrix_last_reading_timestamp_seconds{block=\"" + LabelValue(name) + "\"} " +
         Fixed(l.reading.unix_time, 3) + "\n";
  }
  // One family per key, with a sample for each block that has it.
  std::map<std::string, std::pair<std::string, std::string>> families;  // key -> unit, samples
  for (const WebBlock& b : blocks_) {
    const auto l = latest.find(b.name);
    if (l == latest.end()) continue;
    for (const WebValue& v : l->second.reading.values) {
      if (!v.metric) continue;
      // Prometheus counts time in seconds: hours_total as seconds_total.
      const bool hours = v.unit == "h";
      std::string key = v.key, value = v.json;
      if (hours) {
        if (const auto at = key.find("hours"); at != std::string::npos)
          key.replace(at, 5, "seconds");
        char b3600[64];
        std::snprintf(b3600, sizeof b3600, "%.15g", std::strtod(v.json.c_str(), nullptr) * 3600);
        value = b3600;
      }
      // Samples of one key from all blocks collect under one family, so HELP and TYPE are written
      // once per key.
      auto& f = families[key];
      // Each sample overwrites the unit, so the HELP text shows the unit of the last block that
      // has this key.
      f.first = hours ? "s" : v.unit;
      f.second += "tamrix_" + key + "{block=\"" + LabelValue(b.name) + "\",plugin=\"" +
                  LabelValue(b.plugin) + "\"} " + value + "\n";
    }
  }
  for (const auto& [key, f] : families) {
    // A counter's name ends in _total; the other counters (a meter's, the
    // day's energy) go as gauges, which they read as.
    const bool counter = key.ends_with("_total");
    family("tamrix_" + key, counter ? "counter" : "gauge",
           Label(key) + (f.first.empty() ? "" : " (" + f.first + ")"));
    s += f.second;
  }
  return WebResponse{200, "text/plain; version=0.0.4; charset=utf-8", std::move(s), ""};
}

WebResponse WebSite::Day(const std::map<std::string, std::string>& query) const {
  const std::string name = Arg(query, "block");
  const WebBlock* b = Find(name);
  if (const char* why = Unreadable(b)) return Text(404, why);
  std::string day = Arg(query, "date");
  // No date means today; any other date must be a real day.
  if (day.empty()) day = Today();
  if (!RealDay(day)) return Text(400, "date: expected a day YYYY-MM-DD");
  const long long n = DayNumber(day);
  // The days before and after feed the navigation; the counters read run from `day` up to, but not
  // including, `after`.
  const std::string before = CivilFromDays(n - 1), after = CivilFromDays(n + 1);
  const TotalColumns c = ColumnsOf(*b->description);
  // One sink column per energy key plus one for gas, matching the columns ReadCounters selects.
  CounterSink sink(c.energy.size() + (c.gas.empty() ? 0 : 1));
  std::string error;
  if (!ReadCounters(*b, c, day, after, sink, error)) return Text(502, error);
  const DayCounters none;
  const auto d = sink.days.find(day);
  const Totals t = DayTotals(c, d == sink.days.end() ? none : d->second);
  const std::string block = Html(b->name);
  std::string body =
      "<header><h1>" + block + ", " + day + "</h1>\n" +
      Nav({{"/", "now"},
           {DayLink(b->name, before), "← " + before},
           {DayLink(b->name, after), after + " →"},
           {MonthLink(b->name, day.substr(0, 7)), day.substr(0, 7)},
           {"/api/v1/rows.csv?block=" + UrlArgument(b->name) + "&date=" + day, "CSV"}}) +
      "</header>\n<main>\n<img class=\"chart\" alt=\"the day's chart\" src=\"" +
      Html("/chart.svg?block=" + UrlArgument(b->name) + "&date=" + day) + "\">\n";
  body += "<p class=\"meta\"><span data-total=\"rows\">" + std::to_string(t.rows) +
          "</span> rows in " + Html(TableOf(*b, day)) + "</p>\n" + TotalsTable(t, prices_) +
          "</main>\n";
  return WebResponse{200, "text/html; charset=utf-8", Page(b->name + ", " + day, body), ""};
}

WebResponse WebSite::Chart(const std::map<std::string, std::string>& query) const {
  const WebBlock* b = Find(Arg(query, "block"));
  if (const char* why = Unreadable(b)) return Text(404, why);
  const std::string day = Arg(query, "date");
  // Unlike Day, Chart needs an explicit date.
  if (!RealDay(day)) return Text(400, "date: expected a day YYYY-MM-DD");
  const std::string table = TableOf(*b, day);
  mysql::Connection conn;
  if (!conn.Connect(ParamsOf(b->table)))
    return Text(502, "the database cannot be reached: " + conn.error());
  DayChart chart;
  std::string error;
  // Any failure of ReadDayChart, a missing table among them, draws an empty chart of the block's
  // kind rather than an error.
  const bool read = ReadDayChart(conn, table, day, chart, error);
  conn.Quit();
  // A table not there yet is a day without rows.
  if (!read) chart = DayChart{ColumnsOf(*b->description).meter, {}};
  return WebResponse{200, "image/svg+xml", DayChartSvg(table, day, chart), ""};
}

WebResponse WebSite::Month(const std::map<std::string, std::string>& query) const {
  const WebBlock* b = Find(Arg(query, "block"));
  if (const char* why = Unreadable(b)) return Text(404, why);
  // No month means the current one.
  std::string month = Arg(query, "month");
  if (month.empty()) month = Today().substr(0, 7);
  if (!ValidMonth(month)) return Text(400, "month: expected a month YYYY-MM");
  const std::string next = NextMonth(month), previous = PreviousMonth(month);
  const TotalColumns c = ColumnsOf(*b->description);
  CounterSink sink(c.energy.size() + (c.gas.empty() ? 0 : 1));
  std::string error;
  // From the first of the month up to the first of the next; December's range still reads this
  // year's table, as TableOf takes the year of `from`.
  if (!ReadCounters(*b, c, month + "-01", next + "-01", sink, error)) return Text(502, error);
  // The month's totals: a meter's from its first and last counter of the
  // month, an inverter's the sum of its days.
  Totals month_totals;
  month_totals.meter = c.meter;
  month_totals.has_gas = !c.gas.empty();
  std::vector<std::pair<std::string, Totals>> days;
  for (const auto& [day, counters] : sink.days) {
    days.emplace_back(day, DayTotals(c, counters));
    month_totals.rows += counters.rows;
    month_totals.yield += days.back().second.yield;
  }
  // A meter's month is its first day's first counters against its last day's last ones, so hours
  // between days count too. An inverter's yield is summed above.
  if (c.meter && !sink.days.empty())
    MeterTotals(sink.days.begin()->second.first, sink.days.rbegin()->second.last, month_totals);
  // A bar per day: delivered and returned (a meter), the yield (an inverter).
  const int length = static_cast<int>(DayNumber(next + "-01") - DayNumber(month + "-01"));
  double top = 0;
  for (const auto& [day, t] : days)
    top = std::max({top, t.import1 + t.import2, t.export1 + t.export2, t.yield});
  const ChartAxis axis = AxisFor(top);
  constexpr double kW = 620, kH = 240, kLeft = 44, kTop = 12, kPlotW = kW - kLeft - 8,
                   kPlotH = kH - kTop - 26;
  // The plot is 620 - 44 - 8 = 568 units wide and 202 high, so a 30-day month gives each day about
  // 18.9 units.
  const double slot = kPlotW / length;
  std::string svg = "<svg class=\"bars\" viewBox=\"0 0 620 240\" role=\"img\" aria-label=\"" +
                    Html(c.meter ? "delivered and returned per day" : "yield per day") +
                    "\" font-size=\"10\" font-family=\"Liberation Sans, Arial, sans-serif\">\n";
  for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
    // A tick at axis.top sits at the top edge (kTop), and 0 sits at the bottom of the plot.
    const double y = kTop + kPlotH * (1 - axis.ticks[i] / axis.top);
    svg += "<line x1=\"" + Fixed(kLeft, 1) + "\" x2=\"" + Fixed(kW - 8, 1) + "\" y1=\"" +
           Fixed(y, 1) + "\" y2=\"" + Fixed(y, 1) + "\" stroke=\"#ddd\"/><text x=\"" +
           Fixed(kLeft - 4, 1) + "\" y=\"" + Fixed(y + 3, 1) + "\" text-anchor=\"end\">" +
           axis.labels[i] + "</text>\n";
  }
  svg += "<text x=\"" + Fixed(kLeft - 4, 1) + "\" y=\"" + Fixed(kH - 4, 1) +
         "\" text-anchor=\"end\">kWh</text>\n";
  const auto bar = [&](int index, double offset, double width, double v, const char* cls,
                       const std::string& title) {
    // The height is clamped to 0 to axis.top, so a negative or too-high value stays inside the
    // plot.
    const double h = kPlotH * std::clamp(v, 0.0, axis.top) / axis.top;
    svg += std::string("<rect class=\"") + cls + "\" x=\"" +
           Fixed(kLeft + index * slot + offset, 2) + "\" y=\"" + Fixed(kTop + kPlotH - h, 2) +
           "\" width=\"" + Fixed(width, 2) + "\" height=\"" + Fixed(h, 2) + "\"><title>" +
           Html(title) + "</title></rect>\n";
  };
  for (const auto& [day, t] : days) {
    // Day-of-month minus one picks the slot. Days without rows are not in `days`, so their slot
    // stays empty.
    const int index = std::atoi(day.substr(8, 2).c_str()) - 1;
    if (c.meter) {
      // A meter draws two bars, each 40% of the slot wide, at 10% and 50% of it; an inverter draws
      // one bar 70% wide at 15%.
      bar(index, slot * 0.1, slot * 0.4, t.import1 + t.import2, "import",
          day + ": delivered " + Fixed(t.import1 + t.import2, 2) + " kWh");
      bar(index, slot * 0.5, slot * 0.4, t.export1 + t.export2, "export",
          day + ": returned " + Fixed(t.export1 + t.export2, 2) + " kWh");
    } else {
      bar(index, slot * 0.15, slot * 0.7, t.yield, "yield",
          day + ": " + Fixed(t.yield, 2) + " kWh");
    }
  }
  // Labels days 1, 5, 10, 15, 20, 25 and 30: the first step is 4, then steps of 5, each centred in
  // its day's slot.
  for (int d = 1; d <= length; d += (d == 1 ? 4 : 5)) {
    svg += "<text x=\"" + Fixed(kLeft + (d - 0.5) * slot, 1) + "\" y=\"" + Fixed(kH - 12, 1) +
           "\" text-anchor=\"middle\">" + std::to_string(d) + "</text>\n";
  }
  svg += "</svg>\n";
  std::string rows = "<table class=\"days\">\n<tr><th>day</th>";
  rows += c.meter ? "<th>delivered</th><th>returned</th>" : "<th>yield</th>";
  // Gas and cost columns appear only for a meter, and only when it has gas or there are prices.
  if (c.meter && !c.gas.empty()) rows += "<th>gas</th>";
  if (c.meter && prices_) rows += "<th>cost</th>";
  rows += "</tr>\n";
  for (const auto& [day, t] : days) {
    // Only days with rows get a line, each linked to its day page and showing the day of the
    // month.
    rows += "<tr data-day=\"" + day + "\"><td><a href=\"" + Html(DayLink(b->name, day)) + "\">" +
            day.substr(8, 2) + "</a></td>";
    if (c.meter) {
      rows += "<td class=\"num\" data-total=\"import\">" + Fixed(t.import1 + t.import2, 2) +
              "</td><td class=\"num\" data-total=\"export\">" + Fixed(t.export1 + t.export2, 2) +
              "</td>";
      if (!c.gas.empty())
        rows += "<td class=\"num\" data-total=\"gas\">" + Fixed(t.gas, 2) + "</td>";
      if (prices_)
        rows += "<td class=\"num\" data-total=\"cost\">" + Fixed(t.cost(*prices_), 2) + "</td>";
    } else {
      rows += "<td class=\"num\" data-total=\"yield\">" + Fixed(t.yield, 2) + "</td>";
    }
    rows += "</tr>\n";
  }
  rows += "</table>\n";
  std::string body = "<header><h1>" + Html(b->name) + ", " + month + "</h1>\n" +
                     Nav({{"/", "now"},
                          {MonthLink(b->name, previous), "← " + previous},
                          {MonthLink(b->name, next), next + " →"}}) +
                     "</header>\n<main>\n" + svg + "<h2>The month</h2>\n<section class=\"month\">" +
                     TotalsTable(month_totals, prices_) + "</section>\n<h2>Its days</h2>\n" + rows +
                     "</main>\n";
  return WebResponse{200, "text/html; charset=utf-8", Page(b->name + ", " + month, body), ""};
}

WebResponse WebSite::Rows(const std::map<std::string, std::string>& query) const {
  const WebBlock* b = Find(Arg(query, "block"));
  if (const char* why = Unreadable(b)) return Text(404, why);
  const std::string day = Arg(query, "date");
  if (!RealDay(day)) return Text(400, "date: expected a day YYYY-MM-DD");
  const std::string table = TableOf(*b, day);
  mysql::QueryResult result;
  bool missing = false;
  std::string error;
  // SELECT * returns every column; the day's end is computed in SQL as the day plus one day. With
  // no sink, the rows are kept in `result` within the limits of Query.
  if (!Query(b->table,
             "SELECT * FROM `" + table + "` WHERE DatumTijd >= '" + day + "' AND DatumTijd < '" +
                 day + "' + INTERVAL 1 DAY ORDER BY DatumTijd",
             nullptr, result, missing, error))
    return Text(502, error);
  // Unlike the day and month pages, a missing table here gives 404.
  if (missing) return Text(404, "no table " + table);
  // RFC 4180: a field with a comma, quote or line break in quotes.
  const auto field = [](std::string_view v) {
    if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
    std::string q = "\"";
    for (const char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string csv;
  for (std::size_t i = 0; i < result.result.columns.size(); ++i)
    csv += (i ? "," : "") + field(result.result.columns[i]);
  csv += "\r\n";
  for (const auto& row : result.result.rows) {
    // A NULL cell becomes an empty field; every record ends with CRLF, as RFC 4180 has it.
    for (std::size_t i = 0; i < row.size(); ++i) csv += (i ? "," : "") + field(row[i].value_or(""));
    csv += "\r\n";
  }
  // The last field names the download file, table and day: PV_2026_2026-05-01.csv.
  return WebResponse{200, "text/csv; charset=utf-8", std::move(csv), table + "_" + day + ".csv"};
}

std::string WebPlan(const WebSpec& spec) {
  std::string s = "web page on http://" + spec.host + ":" + std::to_string(spec.port) + "/";
  // Only the name of the environment variable holding the password is shown, never the password.
  if (!spec.user.empty()) s += ", user " + spec.user + ", password from " + spec.password_env;
  if (spec.user.empty())
    s += spec.host.starts_with("127.") ? ", this computer only" : ", open to all";
  return s;
}

}  // namespace tamrix::host
