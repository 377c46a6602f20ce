// Runs the blocks of a diagram as the host program does: each plug-in loaded
// once (blocks of one plug-in share its module state), every array and text
// buffer owned here, each block clocked on its own real-time period.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/catalogue.h"
#include "host/diagram/diagram.h"
#include "host/outputs/mqtt.h"
#include "host/outputs/published_view.h"
#include "host/outputs/web/web.h"
#include "host/plugin/plugin.h"
#include "host/run/view.h"

namespace tamrix::host {

/// Exit codes of tamrix-host.
enum ExitCode : int {
  kExitOk = 0,       // finished, or stopped by Ctrl-C / SIGTERM / SIGHUP with everything saved
  kExitFailure = 1,  // a plug-in could not be loaded, the state file could not be written,
                     // or another run holds the diagram
  kExitUsage = 2,    // the command line or the diagram file is wrong
};

struct RunLimits {
  long long steps = 0;    // clock periods per block; 0: no limit
  long long for_ms = -1;  // wall-clock time; -1: no limit
};

using Clock = std::chrono::steady_clock;

/// Where a block's clock goes after a step: the first point of its grid (the
/// time it was due plus whole periods) after `now`, and how many points went
/// by unstepped. A block that fell behind keeps its beat and skips what it
/// missed; it is never stepped twice in a row to catch up. A period of zero
/// (as fast as possible) is due again at once.
struct NextDue {
  Clock::time_point due;
  long long missed = 0;
};
NextDue Reschedule(Clock::time_point due, Clock::duration period, Clock::time_point now);

/// What made a block's step long, from the diagnostics lines the block wrote
/// in it ("Tesmora [2]: log: cannot connect to 127.0.0.1:3306: Connect timed
/// out" gives "database 127.0.0.1:3306 did not answer"); `instance` is the
/// block's number in its lines, `database` the host:port its texts name.
/// Empty when the lines say nothing of the kind.
std::string StepCause(const std::vector<std::string>& lines, const std::string& instance,
                      const std::string& database);

/// Finds a plug-in given by name ("Zolder") or path; throws DiagramError at `origin`.
std::string ResolvePlugin(const std::string& plugin, const std::string& plugin_dir,
                          const std::string& diagram_path, const Origin& origin);

/// A block as a start leaves it: its settings applied, its texts given.
struct BlockSetup {
  std::string name;                                ///< in the diagram
  std::string label;                               ///< the plug-in's file name without suffix
  const PluginDescription* description = nullptr;  ///< null for a plug-in the host does not know
  std::vector<block::Wide> user;                   ///< every user element
  std::map<std::string, std::string> texts;        ///< text input pin -> the diagram's text
  std::string serial;                              ///< the meter's serial device, or ""
  std::string serial_mode;                         ///< as the diagram gives it

  /// The user element behind the form's control `control` (0 when there is none).
  block::Wide Setting(std::string_view control) const;
  /// The text the diagram gives input `pin`, or "".
  std::string Text(const std::string& pin) const;
};

class Runner {
 public:
  explicit Runner(View& view);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Adds a block; `state` (may be null) holds its saved user values. Throws
  /// DiagramError for a setting or text the plug-in cannot take, and
  /// std::runtime_error when the plug-in cannot be loaded.
  void Add(const BlockSpec& spec, const std::string& plugin_path, const BlockState* state);

  /// Warnings for settings that make a block useless; shown at start.
  std::vector<std::string> Warnings() const;
  /// What the start found out, by block: the address a device's host name
  /// stands for this run. Shown at start.
  std::vector<std::pair<std::string, std::string>> Notes() const;
  /// SimStart, steps until a limit or a stop request, SimStop.
  void Run(const RunLimits& limits);
  /// Opens the setup dialog of block `name` (its Configure export).
  void Configure(const std::string& name);
  /// Every block's user values, for the state file.
  DiagramState State() const;
  /// Every block as the start left it, for a check of its devices.
  std::vector<BlockSetup> Setups() const;
  /// The settings of `name` that the diagram names (they win at the next start).
  std::vector<std::string> NamedSettings(const std::string& name) const;
  std::size_t blocks() const;

  /// Takes the lines of the diagnostics file from now on: shows them when
  /// `show`, and names from them what made a long step long.
  void Trace(const std::string& path, bool show = true);
  /// Publishes every good reading to the broker `spec` names while running.
  /// Throws DiagramError when it cannot (see CheckMqtt).
  void Publish(const MqttSpec& spec);
  /// The totals published before (from the state file), which no published
  /// total goes below; set before Run.
  void KeepPublished(PublishedTotals totals);
  /// The last total of each block published so far, for the state file.
  PublishedTotals Published() const;
  /// Serves the web page while running. Throws DiagramError when this build
  /// cannot (see CheckWeb).
  void Serve(const WebSpec& spec, const std::optional<PriceSpec>& prices);

 private:
  struct Block;
  void Period(Block& b);
  void Missed(const Block& b, long long missed, Clock::time_point began, Clock::time_point ended);
  // Reads the diagnostics lines written since the last call; they also go
  // to `step_lines` when given.
  void DrainTrace(std::vector<std::string>* step_lines = nullptr);
  void DrainMqtt();
  void DrainBridges();
  // Serves each serial block's device on a loopback port and points the
  // block there; Unbridge gives the block its own address and port back.
  void Bridge(Block& b);
  void Unbridge(Block& b);
  void PublishReading(Block& b);
  void Announce();
  void Show(Block& b, long long poll_ms);

  View& view_;
  std::map<std::string, std::unique_ptr<Plugin>> plugins_;  // by path: one load per plug-in
  std::vector<std::unique_ptr<Block>> blocks_;
  std::string trace_path_;
  bool trace_show_ = true;
  long long trace_offset_ = 0;
  std::string trace_partial_;
  std::optional<MqttSpec> mqtt_;
  PublishedTotals published_;                 // as the state file kept them
  std::unique_ptr<MqttPublisher> publisher_;  // while running
  // The web page: its settings, and its server while running.
  void StartWeb();
  void FeedWeb(const Block& b, const StepView& v);
  std::optional<WebSpec> web_spec_;
  std::optional<PriceSpec> prices_;
  std::unique_ptr<WebServer> web_;
};

/// Asks a running Runner to stop after the step in progress (signal safe;
/// the stop handlers call it).
void RequestStop() noexcept;

}  // namespace tamrix::host
