// The web page of a run: the house now (live, by server-sent events), each
// block's day and month from its logged table with totals and costs, the
// day's rows as CSV, the latest readings as JSON and /metrics for Prometheus.
// The server only reads: the runner hands it a copy of each block's reading
// after every step and never waits on a client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/catalogue.h"
#include "host/diagram/diagram.h"
#include "host/run/view.h"

namespace tamrix::host {

/// Where a block logs its rows (its texts in the diagram); `base` is empty
/// when it logs nothing.
struct WebTable {
  std::string host, port, user, password, database, base;
};

/// A block as the page knows it for the whole run.
struct WebBlock {
  std::string name, plugin;
  const PluginDescription* description = nullptr;  ///< null for a plug-in the host does not know
  WebTable table;
};

/// One value of a block's last reading.
struct WebValue {
  std::string key;      ///< its MQTT key; the pin for a plug-in the host does not know
  std::string pin;      ///< the output it is shown on
  std::string unit;     ///< empty for a text
  std::string json;     ///< as --json gives it: a number, null or a string
  std::string text;     ///< as the page shows it: the number, the text, or "" for none
  bool metric = false;  ///< a measured number, given on /metrics
};

/// What a block's step left, as the page shows it.
struct WebReading {
  std::string block;
  long long step = 0;
  std::string time;      ///< local, ISO 8601 with its offset
  double unix_time = 0;  ///< the same, in seconds since 1970
  bool up = false;       ///< the reading was good (only its database may have failed)
  std::string status;    ///< the block's status text
  long long spool = -1;  ///< rows in its spool; -1 when it logs nothing
  std::string outputs;   ///< {"pin":value,...} exactly as the --json line
  std::string units;     ///< {"pin":"unit",...} as the --json line
  std::vector<WebValue> values;
};

/// The reading a step shows: `view` as the JSON lines show it.
WebReading ReadingOf(const WebBlock& block, const StepView& view, bool up, std::string status,
                     long long spool);

/// A page or file of the site.
struct WebResponse {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  std::string filename;  ///< sent as an attachment under this name when given
};

/// The site without its server: the latest readings and every page made from
/// them or from the blocks' tables. Safe to use from several threads.
class WebSite {
 public:
  WebSite(std::vector<WebBlock> blocks, std::optional<PriceSpec> prices);

  /// Takes a block's latest reading (a copy), and wakes the event streams.
  void Update(WebReading reading);
  /// The page or file at `path` with the query's (decoded) arguments.
  WebResponse Get(std::string_view path, const std::map<std::string, std::string>& query) const;

  /// For an event stream: "event: reading" lines of every block whose
  /// reading is newer than `seen`, which moves on. Waits for one at most
  /// `wait`; empty when none came or the site is stopping.
  std::string Events(std::uint64_t& seen, std::chrono::milliseconds wait);
  /// Ends every wait in Events for good.
  void Stop();
  bool stopping() const { return stop_; }

 private:
  struct Latest {
    WebReading reading;
    std::uint64_t version = 0;
  };
  const WebBlock* Find(const std::string& name) const;
  WebResponse House() const;
  WebResponse Blocks() const;
  WebResponse Metrics() const;
  WebResponse Day(const std::map<std::string, std::string>& query) const;
  WebResponse Month(const std::map<std::string, std::string>& query) const;
  WebResponse Chart(const std::map<std::string, std::string>& query) const;
  WebResponse Rows(const std::map<std::string, std::string>& query) const;
  std::map<std::string, Latest> Snapshot() const;

  std::vector<WebBlock> blocks_;
  std::optional<PriceSpec> prices_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Latest> latest_;
  std::uint64_t version_ = 0;
  std::atomic<bool> stop_{false};
};

/// "<>&\"'" as character references: a text as HTML content or attribute.
std::string Html(std::string_view s);
/// `s` percent-encoded for a URL's query.
std::string UrlArgument(std::string_view s);
/// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) noexcept;

/// The server of a run on its own threads.
class WebServer {
 public:
  /// Listens and serves; null with `error` when it cannot (the port taken).
  static std::unique_ptr<WebServer> Start(const WebSpec& spec, std::vector<WebBlock> blocks,
                                          const std::optional<PriceSpec>& prices,
                                          std::string& error);
  /// Closes every connection and stops the threads.
  virtual ~WebServer() = default;
  /// Hands over a block's reading; never waits on a client.
  virtual void Update(WebReading reading) = 0;
  /// The port it listens on (the one asked for, or the one taken for port 0).
  virtual int port() const = 0;
};

/// The page's script and style sheet.
std::string_view WebScript();
std::string_view WebStyle();

/// Throws DiagramError when this build cannot serve the page.
void CheckWeb(const WebSpec& spec);
/// One line for `check`: where the page is served.
std::string WebPlan(const WebSpec& spec);

}  // namespace tamrix::host
