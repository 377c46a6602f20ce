// tamrix-sim: the inverter logger and P1 bridge simulators as a program, for
// scripts and the demo. Prints "listening on 127.0.0.1:PORT" once ready and
// runs until interrupted, until stdin closes (when asked) or for --seconds.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/platform/deadline.h"
#include "sim/console.h"
#include "sim/inverter_simulator.h"
#include "sim/p1_bridge_simulator.h"

namespace {
using tamrix::sim::Bytes;

// Set by OnSignal; a volatile sig_atomic_t is what a signal handler may write.
volatile std::sig_atomic_t g_signalled = 0;
// Set by the detached stdin reader thread and read by the wait loop in Serve.
std::atomic<bool> g_stdin_closed{false};

extern "C" void OnSignal(int) {
  g_signalled = 1;
}

// Goes to stdout for --help and to stderr when the simulator name is unknown or missing.
constexpr const char* kUsage = R"(usage:
  tamrix-sim inverter --port P --serial N [options]
  tamrix-sim p1 --port P [options]
  tamrix-sim --help

common options:
  --port P               TCP port on 127.0.0.1; 0 picks a free one (printed when ready)
  --seconds N            stop by itself after N seconds
  --stop-on-stdin-eof    stop when standard input is closed

inverter options:
  --serial N             logger serial number expected in the request (0 to 4294967295)
  --mode M               normal | silent | late | pieces | text-only | data-then-text |
                         data-then-padding | close | garbage | replay
  --length L             data frame payload length: 85, 125 or 169 (99/139/183 bytes)
  --control C            first control byte of the replies, e.g. 0x41 or 0x51
  --delay-ms N           late: wait before answering (default 1000)
  --pieces N             pieces: number of sends (default 4)
  --gap-ms N             pieces: wait between sends (default 30)
  --padding N            data-then-padding: number of 0xFF bytes (default 40)
  --file F               replay: the bytes of file F answer every request
  --serial-text T        serial number text in the reply (16 characters)
  --temperature X        degrees C          --pv-voltage X     V
  --pv-current X         A                  --ac-current X     A
  --ac-voltage X         V                  --ac-power X       W
  --energy-today X       kWh                --energy-total X   kWh
  --hours X              running hours      --frequency X      Hz
  --firmware-main T      --firmware-slave T (payloads of 125 bytes and more)
  --alive                the values follow a sunny day by this computer's clock
  --energy-total-step X  each data frame answered carries the energy total of the
                         one before plus X kWh (a reading is told apart by it)

p1 options:
  --period-ms N          time between telegrams (default 1000; older meters send every 10000)
  --file F               stream the telegram(s) in file F instead of a built one
  --mode M               normal | mid-telegram | silent | close-before-end | never-end |
                         lf-only | garbage
  --mid-offset N         mid-telegram: first byte sent (default: the middle)
  --trickle-ms N         never-end: wait between trickled bytes (default 100)
  --dsmr V               version of the built telegram: 22, 30, 40, 42 or 50 (default 50)
  --set NAME=TEXT        a value of the built telegram; NAME is one of header timestamp
                         e181 e182 e281 e282 tariff p170 p270 u32 u52 u72 i31 i51 i71
                         p21 p41 p61 p22 p42 p62 gas gas_timestamp (empty TEXT drops the line)
  --alive                normal mode: a house by this computer's clock (power over the
                         day, counters advancing, tariff 1 at night and at weekends)
  --e181-step X          normal mode: each telegram sent carries the tariff-1 counter
                         (1-0:1.8.1) of the one before plus X kWh, the first e181
)";

// Every command-line error ends here with exit status 2; Serve returns 1 when it cannot listen and
// 0 after a normal stop.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tamrix-sim: %s (see --help)\n", message.c_str());
  std::exit(2);
}

// True only if the whole text is a number: "1.5" passes, while "1.5x" and "" fail.
bool ToNumber(std::string_view text, double& out) {
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

long long ToInteger(std::string_view option, std::string_view text, long long min, long long max) {
  const std::string s(text);
  char* end = nullptr;
  // Base 0 accepts the C prefixes: "0x41" is 65 and "010" is 8.
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // Trailing text or a value outside [min, max] exits through Fail. An overflowing input saturates
  // in strtoll and so fails the bound check too.
  if (s.empty() || end != s.c_str() + s.size() || v < min || v > max) {
    Fail("bad value for " + std::string(option) + ": " + s);
  }
  return v;
}

// Options shared by both simulators, filled by TakeOptions.
struct Common {
  std::uint16_t port = 0;
  bool port_given = false;
  // -1 means no time limit.
  long long seconds = -1;
  bool stdin_eof = false;
  bool alive = false;
};

// Takes a common option; false when `name` is not one.
bool TakeCommon(std::string_view name, std::string_view value, Common& c) {
  if (name == "--port") {
    // 0 lets the system pick a free port; the port actually bound is printed once listening.
    c.port = static_cast<std::uint16_t>(ToInteger(name, value, 0, 65535));
    c.port_given = true;
  } else if (name == "--seconds") {
    c.seconds = ToInteger(name, value, 0, 1000000);
  } else {
    return false;
  }
  return true;
}

// Walks the options after the simulator's name: the common ones here, the
// others through `take`, which returns false for a name it does not know.
template <class Take>
Common TakeOptions(int argc, char** argv, Take&& take) {
  Common c;
  // Starts at 2 because argv[1] is the simulator name that main dispatched on.
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    // These two flags take no value; every other option consumes the next argument.
    if (name == "--stop-on-stdin-eof") {
      c.stdin_eof = true;
      continue;
    }
    if (name == "--alive") {
      c.alive = true;
      continue;
    }
    if (i + 1 >= argc) Fail("missing value after " + std::string(name));
    const std::string_view value = argv[++i];
    // Common options are tried first, so a simulator's `take` never sees --port or --seconds.
    if (!TakeCommon(name, value, c) && !take(name, value)) {
      Fail("unknown option " + std::string(name));
    }
  }
  // Checked after the loop, so --port may appear anywhere on the line.
  if (!c.port_given) Fail("--port is required");
  return c;
}

// Maps a --set name to the P1Values string it targets through a member pointer; nullptr for an
// unknown name.
std::string* P1Field(tamrix::sim::P1Values& v, std::string_view name) {
  struct Field {
    std::string_view name;
    std::string tamrix::sim::P1Values::*member;
  };
  using V = tamrix::sim::P1Values;
  static const Field kFields[] = {
      {"header", &V::header},
      {"timestamp", &V::timestamp},
      {"e181", &V::e181},
      {"e182", &V::e182},
      {"e281", &V::e281},
      {"e282", &V::e282},
      {"tariff", &V::tariff},
      {"p170", &V::p170},
      {"p270", &V::p270},
      {"u32", &V::u32},
      {"u52", &V::u52},
      {"u72", &V::u72},
      {"i31", &V::i31},
      {"i51", &V::i51},
      {"i71", &V::i71},
      {"p21", &V::p21},
      {"p41", &V::p41},
      {"p61", &V::p61},
      {"p22", &V::p22},
      {"p42", &V::p42},
      {"p62", &V::p62},
      {"gas", &V::gas},
      {"gas_timestamp", &V::gas_timestamp},
  };
  for (const Field& f : kFields) {
    if (f.name == name) return &(v.*f.member);
  }
  return nullptr;
}

// Keys are the option spellings with their leading dashes, so RunInverter can pass the option name
// straight in.
double* InverterNumber(tamrix::sim::InverterValues& v, std::string_view name) {
  struct Field {
    std::string_view name;
    double tamrix::sim::InverterValues::*member;
  };
  using V = tamrix::sim::InverterValues;
  static const Field kFields[] = {
      {"--temperature", &V::temperature},   {"--pv-voltage", &V::pv_voltage},
      {"--pv-current", &V::pv_current},     {"--ac-current", &V::ac_current},
      {"--ac-voltage", &V::ac_voltage},     {"--ac-power", &V::ac_power},
      {"--energy-today", &V::energy_today}, {"--energy-total", &V::energy_total},
      {"--hours", &V::running_hours},       {"--frequency", &V::frequency},
  };
  for (const Field& f : kFields) {
    if (f.name == name) return &(v.*f.member);
  }
  return nullptr;
}

// Runs until a signal, the time limit or (when asked) the end of stdin.
template <typename Simulator>
int Serve(Simulator& sim, const Common& c) {
  // Port 0 is passed through; the port printed below comes from sim.port().
  if (const auto started = sim.Start(c.port); !started) {
    std::fprintf(stderr, "tamrix-sim: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(c.port), started.failure.c_str());
    return 1;
  }
  // The handlers are installed only after listening succeeds; until then a signal ends the process
  // in the default way.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (c.stdin_eof) {
    // Detached: it may still be blocked in fgetc when Serve returns, and main exits without
    // joining it.
    std::thread([] {
      while (std::fgetc(stdin) != EOF) {
      }
      g_stdin_closed = true;
    }).detach();
  }
  // Scripts wait for this line; the flush sends it at once even when stdout is a pipe.
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(sim.port()));
  std::fflush(stdout);
  // Seconds become milliseconds; without --seconds (-1) there is no deadline.
  const auto end = c.seconds >= 0 ? tamrix::platform::Deadline::In(std::int64_t{c.seconds} * 1000)
                                  : tamrix::platform::Deadline::Never();
  // Polls every 50 ms, so a signal, end of stdin or the deadline takes effect within about that
  // time.
  while (g_signalled == 0 && !g_stdin_closed && !end.expired()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sim.Stop();
  // Written to stderr, so the listening line stays the only output Serve writes to stdout.
  std::fprintf(stderr, "tamrix-sim: stopped after %d connection(s)\n", sim.connections());
  return 0;
}

int RunInverter(int argc, char** argv) {
  tamrix::sim::InverterOptions o;
  bool serial_given = false;
  std::string file;
  // Returns false for an unknown name so that TakeOptions reports it; bad values exit through Fail
  // from inside.
  const Common c = TakeOptions(argc, argv, [&](std::string_view name, std::string_view value) {
    double number = 0;
    if (name == "--serial") {
      // The full 32-bit range.
      o.serial = static_cast<std::uint32_t>(ToInteger(name, value, 0, 4294967295LL));
      serial_given = true;
    } else if (name == "--mode") {
      if (!tamrix::sim::ParseInverterMode(value, o.mode))
        Fail("unknown mode " + std::string(value));
    } else if (name == "--length") {
      // Same range BuildDataFrame clamps to, so the clamp never changes a length given here.
      o.payload_length = static_cast<std::size_t>(ToInteger(name, value, 85, 241));
    } else if (name == "--control") {
      o.control = static_cast<std::uint8_t>(ToInteger(name, value, 0, 255));
    } else if (name == "--delay-ms") {
      o.delay_ms = static_cast<int>(ToInteger(name, value, 0, 3600000));
    } else if (name == "--pieces") {
      o.pieces = static_cast<int>(ToInteger(name, value, 2, 255));
    } else if (name == "--gap-ms") {
      o.piece_gap_ms = static_cast<int>(ToInteger(name, value, 0, 60000));
    } else if (name == "--padding") {
      o.padding = static_cast<std::size_t>(ToInteger(name, value, 0, 65536));
    } else if (name == "--file") {
      // Read only after all options are parsed and only in replay mode; other modes ignore it.
      file = value;
    } else if (name == "--serial-text") {
      o.values.serial_text = value;
    } else if (name == "--firmware-main") {
      o.values.firmware_main = value;
    } else if (name == "--firmware-slave") {
      o.values.firmware_slave = value;
    } else if (name == "--energy-total-step") {
      // A negative step is rejected. The value options below accept negative numbers, which Scaled
      // writes as 0.
      if (!ToNumber(value, number) || number < 0) Fail("bad number for " + std::string(name));
      o.energy_total_step = number;
    } else if (double* field = InverterNumber(o.values, name)) {
      if (!ToNumber(value, number)) Fail("bad number for " + std::string(name));
      *field = number;
    } else {
      return false;
    }
    return true;
  });
  // Required even though InverterOptions has a default serial.
  if (!serial_given) Fail("--serial is required");
  if (o.mode == tamrix::sim::InverterMode::kReplay) {
    if (file.empty()) Fail("replay needs --file");
    if (!tamrix::sim::ReadFileBytes(file, o.replay)) Fail("cannot read " + file);
  }
  // --alive is parsed with the common flags and copied into the options here.
  o.alive = c.alive;
  tamrix::sim::InverterSimulator sim(o);
  return Serve(sim, c);
}

int RunP1(int argc, char** argv) {
  tamrix::sim::P1Options o;
  const Common c = TakeOptions(argc, argv, [&](std::string_view name, std::string_view value) {
    if (name == "--period-ms") {
      o.period_ms = static_cast<int>(ToInteger(name, value, 1, 3600000));
    } else if (name == "--mode") {
      if (!tamrix::sim::ParseP1Mode(value, o.mode)) Fail("unknown mode " + std::string(value));
    } else if (name == "--file") {
      // Unlike the inverter's --file, this is read at once while parsing; a later --file replaces
      // the earlier telegram.
      Bytes bytes;
      if (!tamrix::sim::ReadFileBytes(std::string(value), bytes)) {
        Fail("cannot read " + std::string(value));
      }
      o.telegram.assign(bytes.begin(), bytes.end());
      // An empty file is rejected.
      if (o.telegram.empty()) Fail("empty telegram file " + std::string(value));
    } else if (name == "--mid-offset") {
      o.mid_offset = static_cast<std::size_t>(ToInteger(name, value, 0, 1 << 20));
    } else if (name == "--trickle-ms") {
      o.trickle_ms = static_cast<int>(ToInteger(name, value, 0, 60000));
    } else if (name == "--e181-step") {
      double step = 0;
      if (!ToNumber(value, step) || step < 0) Fail("bad number for " + std::string(name));
      o.e181_step = step;
    } else if (name == "--dsmr") {
      o.values.version = static_cast<int>(ToInteger(name, value, 22, 50));
    } else if (name == "--set") {
      // Splits at the first '=': "gas=00123.456" sets gas, and "tariff=" sets it to an empty
      // string.
      const std::size_t eq = value.find('=');
      std::string* field =
          eq == std::string_view::npos ? nullptr : P1Field(o.values, value.substr(0, eq));
      // A missing '=' or an unknown name exits.
      if (field == nullptr) Fail("bad --set " + std::string(value));
      *field = value.substr(eq + 1);
    } else {
      return false;
    }
    return true;
  });
  o.alive = c.alive;
  tamrix::sim::P1BridgeSimulator sim(o);
  return Serve(sim, c);
}
}  // namespace

int main(int argc, char** argv) {
  tamrix::sim::StdoutWithoutCarriageReturns();
  // argv[1] picks the simulator; with no arguments it is empty and falls through to the usage.
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "--help" || what == "-h" || what == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // --help anywhere wins before any option is checked, so even a bad command line prints the help.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (what == "inverter") return RunInverter(argc, argv);
  if (what == "p1") return RunP1(argc, argv);
  // Unknown or missing simulator name: usage on stderr, status 2.
  std::fputs(kUsage, stderr);
  return 2;
}
