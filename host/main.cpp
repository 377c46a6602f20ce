// tamrix-host: runs the blocks of a diagram file the way the host program
// does, headless, and shows their outputs; also lists pins, opens setup
// dialogs and draws a day's report from the logged table.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/block/number_text.h"
#include "core/block/pins.h"
#include "core/platform/diagnostics.h"
#include "host/bridge/bridge.h"
#include "host/bridge/serial_port.h"
#include "host/diagram/diagram.h"
#include "host/diagram/diagram_lock.h"
#include "host/env_file.h"
#include "host/outputs/mqtt.h"
#include "host/plugin/plugin.h"
#include "host/probe/probe.h"
#include "host/run/report.h"
#include "host/run/runner.h"
#include "host/diagram/state_lock.h"
#include "host/system.h"
#include "host/run/trace_file.h"
#include "host/run/view.h"

namespace {

using namespace tamrix::host;

// Usage writes this to stderr with kExitUsage, and Help writes it to stdout when asked. Each
// command has its own text below for "COMMAND --help".
constexpr const char kUsage[] =
    "usage: tamrix-host COMMAND ...   (tamrix-host COMMAND --help for one command)\n"
    "  run DIAGRAM.toml [--steps N] [--for DURATION] [--json | --log] [--trace]\n"
    "      run the diagram's blocks until Ctrl-C, SIGTERM or SIGHUP (or the limit)\n"
    "  check DIAGRAM.toml     read the diagram and its plug-ins, show warnings, run nothing\n"
    "  configure DIAGRAM.toml [--block NAME]\n"
    "      open a block's setup dialog; the user values go to the diagram's state file\n"
    "  pins PLUGIN            list a plug-in's pins: number, name, kind\n"
    "  report [DIAGRAM.toml] --table NAME | --block NAME [--day YYYY-MM-DD] --out FILE.svg\n"
    "      draw one day of a logged table as an SVG chart (report --help)\n"
    "  run PLUGIN [--user E=V] [--text K=TEXT] [--input P=V] [--diagram FILE]\n"
    "      [--cycles N] [--period-ms MS] [--configure] [--json | --log] [--trace]\n"
    "      one block from the command line (user element E, text slot K, input P)\n"
    "  bridge DEVICE --port N [--listen ADDR] [--mode MODE]\n"
    "      serve a serial device (a P1 cable) on a TCP port until Ctrl-C\n"
    "  --version              the version of tamrix-host\n"
    "run, check and configure take --env-file FILE: environment variables (passwords)\n"
    "from FILE, in the format of a systemd unit's EnvironmentFile (the service's\n"
    "/etc/tamrix/environment). Options may come before or after the file.\n"
    "exit codes: 0 done (also after Ctrl-C / SIGTERM / SIGHUP), 1 a plug-in or file\n"
    "            failed or another run holds the diagram, 2 the command line or the\n"
    "            diagram file is wrong\n";

// One text for both forms of run, because Run chooses between a diagram and a single plug-in by
// the target's name.
constexpr const char kRunUsage[] =
    "usage: tamrix-host run DIAGRAM.toml [options]\n"
    "  Loads each plug-in once, calls SimStart for every block, then steps each block\n"
    "  on its own clock period: a step with the clock falling (the block reads its\n"
    "  device), then one with it rising (its status shows), and the outputs are shown.\n"
    "  Ctrl-C, SIGTERM or SIGHUP ends the run after the step in progress: SimStop,\n"
    "  and the user values are saved in the diagram's state file. One run per\n"
    "  diagram: a second one (or configure) is refused while it runs.\n"
    "  A block whose step outlasts its period skips the periods it missed.\n"
    "  --steps N         stop after N clock periods of every block\n"
    "  --for DURATION    stop after DURATION (\"90s\", \"10m\", \"2h\")\n"
    "  --json            one JSON object per line (steps, warnings, traces)\n"
    "  --log             plain timestamped lines even on a terminal\n"
    "  --trace           show the plug-ins' diagnostic lines (TAMRIX_DIAGNOSTICS)\n"
    "  --plugins DIR     where plug-ins named without a path are found\n"
    "  --env-file FILE   environment variables (passwords) from FILE, as the service's\n"
    "                    EnvironmentFile (NAME=VALUE lines)\n"
    "usage: tamrix-host run PLUGIN [options]      (one block, no diagram file)\n"
    "  --user E=V        user element E (0..100) set to V before the run\n"
    "  --text K=TEXT     TEXT in text slot K before every step\n"
    "  --input P=V       numeric input P held at V (input 1 is the inverters' enable)\n"
    "  --diagram FILE    keep the user values and the given texts in FILE\n"
    "  --cycles N        clock periods (default 3); --period-ms MS (default 1000)\n"
    "  --configure       open the setup dialog first\n";

// The kind words here match what Kind prints.
constexpr const char kPinsUsage[] =
    "usage: tamrix-host pins PLUGIN\n"
    "  the plug-in's input and output pins: number, name, kind (numeric, text,\n"
    "  placeholder). PLUGIN is a path, or a name found in the plug-in folder.\n";

// Two forms, as for run: Configure passes a target that is not .toml to RunPlugin in
// configure-only mode.
constexpr const char kConfigureUsage[] =
    "usage: tamrix-host configure DIAGRAM.toml [--block NAME] [--env-file FILE]\n"
    "  opens the block's setup dialog (in this terminal on Linux); OK saves its user\n"
    "  values in the diagram's state file, which it names. Settings that the diagram\n"
    "  names win at the next start. --block may be left out when the diagram has one\n"
    "  block. --env-file FILE: environment variables (passwords) from FILE.\n"
    "usage: tamrix-host configure PLUGIN [--diagram FILE] [--user E=V ...]\n";

// The --probe exit code comes from PrintFindings in Check.
constexpr const char kCheckUsage[] =
    "usage: tamrix-host check DIAGRAM.toml [--plugins DIR] [--env-file FILE] [--probe]\n"
    "  reads the diagram, loads its plug-ins and applies the settings as a run would,\n"
    "  shows the warnings, and runs nothing. Exit 2 with FILE:LINE: KEY: why for a mistake.\n"
    "  --probe   also contacts each block's device and database once, with the block's\n"
    "            own time-outs, and prints one line per finding (\"ok\" or \"fix\");\n"
    "            exit 1 when anything is to be fixed\n"
    "  --env-file FILE  environment variables (passwords, for password_env) from FILE,\n"
    "            in the format of the service's EnvironmentFile (NAME=VALUE lines)\n";

// Bridge checks only --port, --listen and --mode; the device must be the first word.
constexpr const char kBridgeUsage[] =
    "usage: tamrix-host bridge DEVICE --port N [--listen ADDR] [--mode MODE]\n"
    "  holds the serial device DEVICE (/dev/serial/by-id/..., COM3) open, raw, and\n"
    "  serves its bytes unchanged to every client on TCP port N, until Ctrl-C,\n"
    "  SIGTERM or SIGHUP. A device that goes away is opened again every 3 s.\n"
    "  A new client gets the last whole telegram at once, then every byte from the\n"
    "  next telegram's start; a client that does not read is dropped.\n"
    "  --listen ADDR   the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
    "  --mode MODE     auto (default: 115200 8N1, then 9600 7E1 while no telegram\n"
    "                  comes), \"115200 8N1\" (DSMR 4 and 5) or \"9600 7E1\" (DSMR 2.2 and 3)\n";

// More clock periods than anyone waits for; a larger count is a mistake.
constexpr long long kMaxSteps = 1000000000000LL;
// The same bound as kMaxSteps, in text form for messages; the two must change together.
constexpr const char kMaxStepsText[] = "1000000000000";

// Returns kExitUsage so a caller can write `return Usage(...)`.
int Usage(const char* text = kUsage) {
  std::fputs(text, stderr);
  return kExitUsage;
}
// Help is a request rather than a mistake: it goes to stdout and exits with kExitOk.
int Help(const char* text) {
  std::fputs(text, stdout);
  return kExitOk;
}
// The default code, kExitUsage, is for command-line and diagram mistakes; callers pass
// kExitFailure for files, plug-ins and locks.
int Error(const std::string& what, int code = kExitUsage) {
  std::fprintf(stderr, "tamrix-host: %s\n", what.c_str());
  return code;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Moves the command's target (its first word that is no option nor an
// option's value) to the front, so that options may come before it:
// "check --probe house.toml" as "check house.toml --probe".
void TargetFirst(int argc, char** argv, std::span<const std::string_view> valued) {
  // The first argument that is empty or does not start with '-' is rotated to position 0, and
  // those before it move up one in order. With ["--probe", "house.toml"] at i = 1, the result is
  // ["house.toml", "--probe"]. When every word is an option nothing moves, argv[0] still starts
  // with '-', and the caller prints usage.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      std::rotate(argv, argv + i, argv + i + 1);
      return;
    }
    // A valued option's value is stepped over, so in "--env-file e house.toml" the target is
    // house.toml, not e.
    if (std::find(valued.begin(), valued.end(), arg) != valued.end()) ++i;
  }
}

// The options with a value, of run (both forms), check and configure.
constexpr std::string_view kValuedOptions[] = {
    "--steps", "--for",    "--plugins", "--env-file", "--user",  "--text",
    "--input", "--diagram", "--cycles", "--period-ms", "--block"};

// The name needs at least one character before ".toml"; ".toml" alone is not a diagram and is
// tried as a plug-in name.
bool IsDiagram(const std::string& path) {
  return path.size() > 5 && path.ends_with(".toml");
}

// "E=V": a whole number key in [0, max_key] and the text after "=".
bool SplitAssignment(const std::string& arg, std::size_t max_key, std::size_t& key,
                     std::string& value) {
  // Splits at the first '=', so "3=a=b" gives key 3 and value "a=b", and "3=" gives an empty
  // value. It fails when there is no '=' or when ParseInteger rejects the key or finds it outside
  // [0, max_key].
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  const auto k =
      ParseInteger(std::string_view(arg).substr(0, eq), 0, static_cast<long long>(max_key));
  if (!k) return false;
  key = static_cast<std::size_t>(*k);
  value = arg.substr(eq + 1);
  return true;
}

// Text pins are checked first. The placeholder test applies only to outputs, so an input with such
// a name shows as numeric.
std::string Kind(std::string_view name, bool output) {
  if (tamrix::block::IsTextPin(name)) return "text";
  if (output && tamrix::block::IsPlaceholder(name)) return "placeholder";
  return "numeric";
}

std::string PluginPath(const std::string& given) {
  // A bare name that is no file here is looked for in the plug-in folder.
  try {
    return ResolvePlugin(given, "", "./x", Origin{});
  } catch (const DiagramError&) {
    // When resolving fails the given text is returned unchanged, and Plugin::Load then reports the
    // failure under that name.
    return given;
  }
}

// A command's first word that is neither a diagram file nor a plug-in (a
// mistyped diagram name, say): the message, or "" when it is one of them.
std::string NotFound(const std::string& given) {
  // Any existing path counts, a folder included. The message comes only when nothing exists at
  // `given` and ResolvePlugin cannot find it either.
  std::error_code ec;
  if (std::filesystem::exists(given, ec)) return "";
  try {
    ResolvePlugin(given, "", "./x", Origin{});
    return "";
  } catch (const DiagramError&) {
    return given + ": no such diagram file (nor a plug-in of that name)";
  }
}

const char kNoTerminal[] =
    "configure: no terminal to show the setup form in; run it from a terminal";

int Pins(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return Help(kPinsUsage);
  // Takes exactly one argument, the plug-in; anything more or less is a usage error.
  if (argc != 1) return Usage(kPinsUsage);
  std::string error;
  auto plugin = Plugin::Load(PluginPath(argv[0]), error);
  if (!plugin) return Error(error, kExitFailure);
  std::printf("inputs %u\n", plugin->exports().num_inputs());
  // Pins are numbered from 0 up to the count the exports report, and each name comes from the
  // plug-in by index.
  for (unsigned i = 0; i < plugin->exports().num_inputs(); ++i) {
    const std::string name = plugin->InputPinName(static_cast<std::uint8_t>(i));
    std::printf("  in  %-3u %-6s %s\n", i, name.c_str(), Kind(name, false).c_str());
  }
  std::printf("outputs %u\n", plugin->exports().num_outputs());
  for (unsigned i = 0; i < plugin->exports().num_outputs(); ++i) {
    const std::string name = plugin->OutputPinName(static_cast<std::uint8_t>(i));
    std::printf("  out %-3u %-6s %s\n", i, name.c_str(), Kind(name, true).c_str());
  }
  return kExitOk;
}

// Options shared by run's two forms and check. The view is terminal-style when stdout is a
// terminal and log lines otherwise, until --json or --log sets it.
struct Common {
  ViewMode mode = StdoutIsTerminal() ? ViewMode::kTerminal : ViewMode::kLog;
  bool trace = false;
  RunLimits limits;
  std::string plugin_dir;
  std::string env_file;
};

// The variables of --env-file, before the diagram names any of them.
int LoadEnvFile(const std::string& path) {
  // Without --env-file nothing is loaded. A file that cannot be read or parsed is a usage error
  // (exit kExitUsage).
  if (path.empty()) return kExitOk;
  std::string error;
  if (!LoadEnvironmentFile(path, error)) return Error("--env-file " + error);
  return kExitOk;
}

// Options every run takes; true when `argv[i]` was one (i moves past its value).
bool CommonOption(int argc, char** argv, int& i, Common& c, std::string& error) {
  // Returns false only for an option it does not know. A known option with a missing or bad value
  // returns true with `error` set, so callers must check `error` after a true return. --steps
  // accepts 1 to kMaxSteps, and --for accepts what ParseDurationMs accepts.
  const std::string opt = argv[i];
  if (opt == "--json") {
    c.mode = ViewMode::kJson;
  } else if (opt == "--log") {
    c.mode = ViewMode::kLog;
  } else if (opt == "--trace") {
    c.trace = true;
  } else if (opt == "--steps" || opt == "--for" || opt == "--plugins" || opt == "--env-file") {
    // At the last argument there is no value; `i` stays where it is and the error is reported.
    if (i + 1 >= argc) {
      error = opt + " needs a value";
      return true;
    }
    const std::string value = argv[++i];
    if (opt == "--plugins") {
      c.plugin_dir = value;
    } else if (opt == "--env-file") {
      c.env_file = value;
    } else if (opt == "--steps") {
      const auto n = ParseInteger(value, 1, kMaxSteps);
      if (!n)
        error = "--steps " + value + ": expected a whole number from 1 to " + kMaxStepsText;
      else
        c.limits.steps = *n;
    } else {
      const auto ms = ParseDurationMs(value);
      if (!ms)
        error = "--for " + value + ": expected a duration such as 90s, 10m or 2h";
      else
        c.limits.for_ms = *ms;
    }
  } else {
    return false;
  }
  return true;
}

// Notes show as info under their block's name; warnings show without a block.
void ShowWarnings(View& view, const Runner& runner) {
  for (const auto& [block, note] : runner.Notes()) view.Note(NoteKind::kInfo, block, note);
  for (const std::string& w : runner.Warnings()) view.Note(NoteKind::kWarning, "", w);
}

// Runs what `runner` holds with the view and the trace: the file that
// TAMRIX_DIAGNOSTICS names, or a new one of ours that the plug-ins then write to.
// Without --trace the lines are not shown, but still name what made a long
// step long.
int RunBlocks(Runner& runner, View& view, const Common& c) {
  // Holds the trace file made here, if any, until the run ends.
  std::unique_ptr<TraceFile> trace;
  const char* named = std::getenv(tamrix::platform::kDiagnosticsVariable);
  // A non-empty variable set by the caller is used as it stands; only when it is unset or empty is
  // a new trace file made.
  if (named != nullptr && *named != '\0') {
    runner.Trace(named, c.trace);
  } else {
    std::string error;
    trace = TraceFile::Create(error);
    if (trace) {
      SetEnvironment(tamrix::platform::kDiagnosticsVariable, trace->path());
      runner.Trace(trace->path(), c.trace);
    } else if (c.trace) {
      return Error("--trace: " + error, kExitFailure);
    }
  }
  ShowWarnings(view, runner);
  // Installed after the warnings are shown and just before Run; RequestStop ends the run after the
  // step in progress.
  InstallStopHandlers(&RequestStop);
  runner.Run(c.limits);
  // kExitOk after a stop or a limit alike; Run gives no result here.
  return kExitOk;
}

// Member order matters. Members are destroyed in reverse order, so `lock` (the state file's) is
// released before `diagram_lock`, and both only after the runner built after this has gone.
struct LoadedDiagram {
  Diagram diagram;
  DiagramState state;
  // Read from the state file with the user values, then handed to the runner by KeepPublished.
  PublishedTotals totals;  // the last totals published over MQTT
  // Taken before the state is read and let go when this goes, after the state
  // is written and the runner is gone; null for check, which writes nothing.
  // The diagram first: a second run of it is named as such, not by its state.
  std::unique_ptr<DiagramLock> diagram_lock;
  std::unique_ptr<StateLock> lock;
};

// Reads the diagram and its state and adds the blocks (all, or `only`). With
// `lock`, holds the diagram and its state file before it reads the state and
// keeps both in `out`.
int AddBlocks(const std::string& path, const std::string& plugin_dir, const std::string& only,
              bool lock, Runner& runner, LoadedDiagram& out) {
  // The diagram lock is taken before the state lock, and both before LoadState reads. A
  // DiagramError exits with kExitUsage; any other exception (a plug-in that will not load, say)
  // exits with kExitFailure.
  try {
    out.diagram = LoadDiagram(path);
    if (lock) {
      std::string error;
      out.diagram_lock = DiagramLock::Acquire(path, error);
      if (!out.diagram_lock) return Error(error, kExitFailure);
      // Held on the state path, which two diagrams may share, so each is run alone against that
      // file.
      out.lock = StateLock::Acquire(out.diagram.state_path, error);
      if (!out.lock) return Error(error, kExitFailure);
    }
    out.state = LoadState(out.diagram.state_path, &out.totals);
    // Runs and checks publish; configuring one block does not.
    if (out.diagram.mqtt && only.empty()) runner.Publish(*out.diagram.mqtt);
    if (out.diagram.web && only.empty()) runner.Serve(*out.diagram.web, out.diagram.prices);
    const std::string dir = plugin_dir.empty() ? out.diagram.plugin_dir : plugin_dir;
    for (const BlockSpec& b : out.diagram.blocks) {
      if (!only.empty() && b.name != only) continue;
      const std::string plugin = ResolvePlugin(b.plugin, dir, path, b.origin);
      // A block with no saved entry gets nullptr rather than an empty state.
      const auto s = out.state.find(b.name);
      runner.Add(b, plugin, s == out.state.end() ? nullptr : &s->second);
    }
    runner.KeepPublished(out.totals);
  } catch (const DiagramError& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what(), kExitFailure);
  }
  // With `only`, adding no blocks means the name matched none. Without it, a diagram with no
  // blocks is not an error here.
  if (!only.empty() && runner.blocks() == 0)
    return Error(path + ": no block named \"" + only + "\"");
  return kExitOk;
}

// Starts from the state as it was read and overwrites only the blocks the runner holds. Blocks
// left out by `only`, and those of another diagram sharing the file, keep what was read. The state
// lock, held since before the read, keeps another run from writing in between.
int SaveDiagramState(const LoadedDiagram& d, const Runner& runner) {
  DiagramState merged = d.state;
  for (auto& [name, values] : runner.State()) merged[name] = values;
  const PublishedTotals totals = runner.Published();
  std::string error;
  if (!SaveState(d.diagram.state_path, merged, error, &totals)) return Error(error, kExitFailure);
  GiveToFolderOwner(d.diagram.state_path);
  return kExitOk;
}

// A password written in a diagram that others may read is theirs too.
void WarnOfPasswords(View& view, const Diagram& diagram) {
  // Nothing is said when others cannot read the file. Keys "password" and "*.password" are
  // matched, and `lines` allows one warning per source line even when several texts come from it.
  if (!OthersMayRead(diagram.path)) return;
  std::vector<int> lines;
  for (const BlockSpec& b : diagram.blocks) {
    for (const TextSpec& t : b.texts) {
      const std::string& key = t.origin.key;
      if ((key == "password" || key.ends_with(".password")) &&
          std::find(lines.begin(), lines.end(), t.origin.line) == lines.end()) {
        lines.push_back(t.origin.line);
        view.Note(NoteKind::kWarning, "",
                  t.origin.Where() +
                      ": others can read this file and the password in it: use password_env = "
                      "\"TAMRIX_DB_PASSWORD\" (the password from that environment variable, "
                      "e.g. in a file for --env-file) or chmod o-r the file");
      }
    }
  }
}

// Every argument after the diagram must be a common option; --probe, --block and the one-block
// options are refused here.
int RunDiagram(const std::string& path, int argc, char** argv) {
  Common c;
  for (int i = 0; i < argc; ++i) {
    std::string error;
    if (!CommonOption(argc, argv, i, c, error))
      return Error(std::string("unknown option ") + argv[i]);
    if (!error.empty()) return Error(error);
  }
  if (const int rc = LoadEnvFile(c.env_file); rc != kExitOk) return rc;
  View view(c.mode, stdout, "tamrix-host " + path);
  LoadedDiagram d;  // outlives the runner: the diagram is let go after its plug-ins
  Runner runner(view);
  if (const int rc = AddBlocks(path, c.plugin_dir, "", true, runner, d); rc != kExitOk) return rc;
  // The lock file made by StateLock::Acquire gets the same GiveToFolderOwner treatment as the
  // state file after a save.
  GiveToFolderOwner(d.diagram.state_path + ".lock");
  // A trace failure returns before SaveDiagramState, so nothing is written back.
  if (const int rc = RunBlocks(runner, view, c); rc != kExitOk) return rc;
  return SaveDiagramState(d, runner);
}

// Check passes `lock` as false: it takes neither lock and writes nothing, so it can check a
// diagram while a run holds it.
int Check(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return Help(kCheckUsage);
  TargetFirst(argc, argv, kValuedOptions);
  // After TargetFirst an argv[0] starting with '-' means no diagram was given.
  if (argc < 1 || argv[0][0] == '-') return Usage(kCheckUsage);
  Common c;
  bool probe = false;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    if (std::strcmp(argv[i], "--probe") == 0) {
      probe = true;
      continue;
    }
    if (!CommonOption(argc, argv, i, c, error))
      return Error(std::string("unknown option ") + argv[i]);
    if (!error.empty()) return Error(error);
  }
  if (const int rc = LoadEnvFile(c.env_file); rc != kExitOk) return rc;
  View view(ViewMode::kLog, stdout, "");
  Runner runner(view);
  LoadedDiagram d;
  if (const int rc = AddBlocks(argv[0], c.plugin_dir, "", false, runner, d); rc != kExitOk)
    return rc;
  ShowWarnings(view, runner);
  // Only check warns of passwords; a run does not call this.
  WarnOfPasswords(view, d.diagram);
  std::printf("%s: %zu %s, state in %s\n", argv[0], runner.blocks(),
              runner.blocks() == 1 ? "block" : "blocks", d.diagram.state_path.c_str());
  if (d.diagram.mqtt) std::printf("%s\n", PublishPlan(*d.diagram.mqtt).c_str());
  if (d.diagram.web) std::printf("%s\n", WebPlan(*d.diagram.web).c_str());
  if (probe) {
    // Flushed so the summary printed above appears before the probes, which may wait out the
    // blocks' time-outs.
    std::fflush(stdout);
    const MqttSpec* mqtt = d.diagram.mqtt ? &*d.diagram.mqtt : nullptr;
    // Exit kExitFailure when PrintFindings reports something to fix.
    return PrintFindings(ProbeBlocks(runner.Setups(), mqtt), stdout) ? kExitOk : kExitFailure;
  }
  return kExitOk;
}

// The old one-block form, kept for scripts: its user values and the texts it
// was given (never the texts as the block left them) in a small text file.
void LoadLegacy(const std::string& path, BlockSpec& spec) {
  // One entry per line, "user E V" or "text K TEXT". A missing file reads nothing. Other kinds,
  // user elements from kUserElements up, and values ParseNumber rejects are skipped. Only one
  // space after the index is removed, so a text may begin with further spaces.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    std::size_t index = 0;
    ls >> kind >> index;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    const Origin at{path, 0, kind + " " + std::to_string(index)};
    if (kind == "user" && index < kUserElements) {
      if (auto v = ParseNumber(rest)) spec.user.push_back({index, *v, at});
    } else if (kind == "text") {
      // The slot becomes pin "#K", the same form --text gives.
      spec.texts.push_back(TextSpec{{"#" + std::to_string(index)}, rest, at});
    }
  }
}

bool SaveLegacy(const std::string& path, const BlockState& user, const BlockSpec& spec) {
  // Rewritten whole. User values of 0 are left out, and LoadLegacy then adds no entry for them.
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [e, v] : user) {
    if (v != 0) out << "user " << e << ' ' << tamrix::block::NumberText(v, '.').view() << '\n';
  }
  // Keyed by slot text, so slots come out in text order: "10" before "2".
  std::map<std::string, std::string> texts;  // the last given text per slot
  // pins.front() is "#K"; substr(1) drops the '#'.
  for (const TextSpec& t : spec.texts) texts[t.pins.front().substr(1)] = t.text;
  for (const auto& [slot, text] : texts) {
    if (!text.empty()) out << "text " << slot << ' ' << text << '\n';
  }
  out.flush();
  // True only when no write so far has failed, flush included.
  return static_cast<bool>(out);
}

// configure_only is Configure's plug-in form, which accepts only --diagram and --user. The default
// is 3 clock periods of 1000 ms.
int RunPlugin(const std::string& given, int argc, char** argv, bool configure_only) {
  const std::string path = PluginPath(given);
  Common c;
  c.limits.steps = 3;
  BlockSpec spec;
  spec.plugin = path;
  // find_last_of returns npos for a bare name, and npos + 1 wraps to 0, so the whole name is kept.
  // The name is then cut at its first dot: "/p/solar.so" gives "solar", and "a.b.so" gives "a".
  spec.name = path.substr(path.find_last_of("/\\") + 1);
  spec.name = spec.name.substr(0, spec.name.find('.'));
  spec.origin = Origin{"command line", 0, ""};
  spec.enable = false;  // the enable input follows --input 1=V here
  spec.enable_origin = spec.origin;
  spec.period_ms = 1000;
  std::string legacy;
  bool configure = configure_only;
  // --diagram is found before the other options are read, so the file's values come first in
  // spec.user and spec.texts and the command line's follow.
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--diagram") == 0) legacy = argv[i + 1];
  }
  if (!legacy.empty()) LoadLegacy(legacy, spec);
  for (int i = 0; i < argc; ++i) {
    const std::string opt = argv[i];
    std::string error;
    // In configure-only mode CommonOption is not consulted, so --json, --log and the like fall
    // through to the value-taking checks below and are refused.
    if (!configure_only && CommonOption(argc, argv, i, c, error)) {
      if (!error.empty()) return Error(error);
      continue;
    }
    if (opt == "--configure" && !configure_only) {
      configure = true;
      continue;
    }
    // Every option left takes a value, --diagram included; its value is skipped here.
    if (i + 1 >= argc) return Error(opt + " needs a value");
    const std::string arg = argv[++i];
    const Origin at{"command line", 0, opt + " " + arg};
    std::size_t key = 0;
    std::string value;
    if (opt == "--diagram") continue;
    if (opt == "--cycles" && !configure_only) {
      const auto n = ParseInteger(arg, 1, kMaxSteps);
      if (!n)
        return Error("--cycles " + arg + ": expected a whole number from 1 to " + kMaxStepsText);
      c.limits.steps = *n;
    } else if (opt == "--period-ms" && !configure_only) {
      // 0 is allowed, up to 86400000 ms, one day.
      const auto n = ParseInteger(arg, 0, 86400000);
      if (!n) return Error("--period-ms " + arg + ": expected a whole number of ms (0 to a day)");
      spec.period_ms = *n;
    } else if (opt == "--user" && SplitAssignment(arg, kUserElements - 1, key, value)) {
      const auto v = ParseNumber(value);
      if (!v) return Error("--user " + arg + ": \"" + value + "\" is no number");
      spec.user.push_back({key, *v, at});
    } else if (opt == "--text" && !configure_only && SplitAssignment(arg, 255, key, value)) {
      spec.texts.push_back(TextSpec{{"#" + std::to_string(key)}, value, at});
    } else if (opt == "--input" && !configure_only && SplitAssignment(arg, 255, key, value)) {
      const auto v = ParseNumber(value);
      if (!v) return Error("--input " + arg + ": \"" + value + "\" is no number");
      spec.inputs.push_back({key, *v, at});
    } else {
      return Error("bad option " + opt + " " + arg + " (tamrix-host run --help)");
    }
  }
  if (const int rc = LoadEnvFile(c.env_file); rc != kExitOk) return rc;
  View view(c.mode, stdout, "tamrix-host " + spec.name);
  Runner runner(view);
  try {
    runner.Add(spec, path, nullptr);
  } catch (const DiagramError& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what(), kExitFailure);
  }
  // Checked after Add, so an error loading the plug-in is reported before the missing terminal.
  if (configure_only && !CanShowSetupForm()) return Error(kNoTerminal, kExitFailure);
  if (configure) runner.Configure(spec.name);
  if (!configure_only) {
    if (const int rc = RunBlocks(runner, view, c); rc != kExitOk) return rc;
  }
  // Written after a run or a configure alike. The texts saved are the given ones from `spec`, not
  // what the block left.
  if (!legacy.empty() && !SaveLegacy(legacy, runner.State().at(spec.name), spec)) {
    return Error(legacy + ": cannot be written", kExitFailure);
  }
  return kExitOk;
}

int Configure(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return Help(kConfigureUsage);
  TargetFirst(argc, argv, kValuedOptions);
  if (argc < 1 || argv[0][0] == '-') return Usage(kConfigureUsage);
  const std::string path = argv[0];
  // Any target not ending in .toml is the plug-in form when it exists as a path or a plug-in;
  // otherwise it gets NotFound's message.
  if (!IsDiagram(path)) {
    if (const std::string missing = NotFound(path); !missing.empty()) return Error(missing);
    return RunPlugin(path, argc - 1, argv + 1, true);
  }
  std::string only, env_file;
  for (int i = 1; i < argc; ++i) {
    // A --block or --env-file with no value falls to "unknown option".
    if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
      env_file = argv[++i];
    } else {
      return Error(std::string("unknown option ") + argv[i]);
    }
  }
  if (const int rc = LoadEnvFile(env_file); rc != kExitOk) return rc;
  View view(ViewMode::kLog, stderr, "");
  LoadedDiagram d;  // outlives the runner, as in a run
  Runner runner(view);
  try {
    // A first read, without locks, only to pick the block and check its name; AddBlocks reads the
    // diagram again once the locks are held.
    const Diagram diagram = LoadDiagram(path);
    if (only.empty() && diagram.blocks.empty()) return Error(path + ": no blocks");
    // When there are several blocks, --block is required.
    if (only.empty() && diagram.blocks.size() != 1)
      return Error(path + ": several blocks (" + BlockNames(diagram) + "); name one with --block");
    if (only.empty()) only = diagram.blocks.front().name;
    if (FindBlock(diagram, only) == nullptr) {
      return Error(path + ": no block named \"" + only + "\"; its blocks: " + BlockNames(diagram));
    }
  } catch (const DiagramError& e) {
    return Error(e.what());
  }
  if (const int rc = AddBlocks(path, "", only, true, runner, d); rc != kExitOk) return rc;
  // Checked after the locks and the load, so diagram and plug-in errors come first.
  if (!CanShowSetupForm()) return Error(kNoTerminal, kExitFailure);
  // Before the form takes the screen, so the user reads it before editing.
  for (const std::string& s : runner.NamedSettings(only)) {
    view.Note(NoteKind::kWarning, only,
              "the diagram names the setting " + s + "; its value there wins at the next start");
  }
  // A copy to compare after the form. The state is saved whether or not it changed, and only the
  // message differs.
  const DiagramState before = runner.State();
  runner.Configure(only);
  if (const int rc = SaveDiagramState(d, runner); rc != kExitOk) return rc;
  GiveToFolderOwner(d.diagram.state_path + ".lock");
  // Which file: the one every run of this diagram, the service's too, reads.
  view.Note(NoteKind::kInfo, only,
            (runner.State() == before ? "nothing changed; the user values stay in "
                                      : "user values saved in ") +
                d.diagram.state_path);
  return kExitOk;
}

// Set by the signal handler and polled by Bridge's loop; volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t g_bridge_stop = 0;
void StopBridge() noexcept {
  g_bridge_stop = 1;
}

int Bridge(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return Help(kBridgeUsage);
  // No TargetFirst here: the device must be the first word.
  if (argc < 1 || argv[0][0] == '-') return Usage(kBridgeUsage);
  bridge::BridgeOptions o;
  o.device = argv[0];
  bool has_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt != "--port" && opt != "--listen" && opt != "--mode")
      return Error("unknown option " + opt + " (tamrix-host bridge --help)");
    if (i + 1 >= argc) return Error(opt + " needs a value");
    const std::string value = argv[++i];
    if (opt == "--port") {
      const auto n = ParseInteger(value, 1, 65535);
      if (!n) return Error("--port " + value + ": expected a port number from 1 to 65535");
      o.port = static_cast<std::uint16_t>(*n);
      has_port = true;
    } else if (opt == "--listen") {
      if (!bridge::ParseIpv4(value, o.listen))
        return Error("--listen " + value + ": expected an IPv4 address such as 0.0.0.0");
    } else {
      const auto mode = bridge::ParseModeChoice(value);
      if (!mode)
        return Error("--mode " + value + ": expected " + std::string(bridge::kModeChoiceHelp));
      o.mode = *mode;
    }
  }
  // There is no default port: --port is required.
  if (!has_port) return Error("bridge: --port N is needed (tamrix-host bridge --help)");
  View view(ViewMode::kLog, stdout, "");
  // Said once here, with what to do; the bridge says only what changes after.
  if (const std::string problem = bridge::SerialProblem(o.device); !problem.empty())
    view.Note(NoteKind::kWarning, "", problem);
  // Turned off because a device problem was already noted just above.
  o.report_first_failure = false;
  std::string error;
  const auto served = bridge::Bridge::Start(o, error);
  if (!served) return Error("bridge: port " + std::to_string(o.port) + ": " + error, kExitFailure);
  InstallStopHandlers(&StopBridge);
  // Checks every 100 ms, so a stop is seen within about 100 ms. Each pass shows the events the
  // bridge has gathered since the last.
  while (g_bridge_stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const bridge::BridgeEvent& e : served->TakeEvents())
      view.Note(e.warning ? NoteKind::kWarning : NoteKind::kInfo, "", e.text);
  }
  // Returning destroys `served` and closes the bridge.
  view.Note(NoteKind::kInfo, "", "stop requested: bridge closed");
  return kExitOk;
}

int Run(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return Help(kRunUsage);
  // Rearranged before argv[0] is read, so "run --json house.toml" finds house.toml.
  TargetFirst(argc, argv, kValuedOptions);
  if (argc < 1 || argv[0][0] == '-') return Usage(kRunUsage);
  const std::string target = argv[0];
  // A .toml target is the diagram form; anything else must be an existing path or a plug-in name.
  if (IsDiagram(target)) return RunDiagram(target, argc - 1, argv + 1);
  if (const std::string missing = NotFound(target); !missing.empty()) return Error(missing);
  return RunPlugin(target, argc - 1, argv + 1, false);
}

}  // namespace

// argv[1] is the command. Each command gets the arguments after it, so its own target is at
// argv[0].
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return Help(kUsage);
  if (command == "--version" || command == "version") {
    // TAMRIX_VERSION is supplied by the build; it is not defined in this file.
    std::printf("tamrix-host %s\n", TAMRIX_VERSION);
    return kExitOk;
  }
  if (command == "pins") return Pins(argc - 2, argv + 2);
  if (command == "run") return Run(argc - 2, argv + 2);
  if (command == "check") return Check(argc - 2, argv + 2);
  if (command == "configure") return Configure(argc - 2, argv + 2);
  if (command == "report") return Report(argc - 2, argv + 2);
  if (command == "bridge") return Bridge(argc - 2, argv + 2);
  // An unknown command is named, then the general usage follows with kExitUsage.
  std::fprintf(stderr, "tamrix-host: unknown command %s\n", command.c_str());
  return Usage();
}
