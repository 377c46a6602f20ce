// Soak run: the three plug-ins (Zolder, Loods, Tesmora) as a host runs them,
// each for many readings against the simulators on 127.0.0.1, with their
// fault switches cycling and the log on against a throwaway MariaDB that is
// stopped and started a few times during the run. Reports the process's
// memory at the start, middle and end, the rows written, spooled and replayed,
// and checks that every reading that was decoded is in its table at the end.
// Build it with the sanitizers and run it by hand (it takes a while):
//   cmake --preset linux-asan && cmake --build --preset linux-asan --target tamrix_soak
//   build/linux-asan/bench/soak/tamrix_soak [--readings 100000]
// Exit status 0 when every decoded reading is in the table and memory did not grow.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin/plugin.h"
#include "inverter/link.h"
#include "sim/inverter_simulator.h"
#include "sim/p1_bridge_simulator.h"
#include "tests/support/mariadb_env.h"

namespace {
using namespace tamrix;
namespace fs = std::filesystem;

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

/// One block with its own simulator; the simulator is replaced to change its mode.
struct Soaked {
  std::string plugin;
  bool meter = false;
  std::unique_ptr<host::Plugin> library;
  std::unique_ptr<host::BlockInstance> block;
  std::unique_ptr<sim::InverterSimulator> inverter;
  std::unique_ptr<sim::P1BridgeSimulator> bridge;
  std::uint16_t port = 0;
  long decoded = 0;  // readings taken in normal mode: each decodes and must become a row
  std::string table;

  std::uint16_t StartSim(int mode_index) {
    if (meter) {
      bridge.reset();
      sim::P1Options o;
      const sim::P1Mode modes[] = {sim::P1Mode::kNormal, sim::P1Mode::kCloseBeforeEnd,
                                   sim::P1Mode::kGarbage, sim::P1Mode::kMidTelegram,
                                   sim::P1Mode::kSilent};
      o.mode = modes[mode_index % 5];
      bridge = std::make_unique<sim::P1BridgeSimulator>(o);
      for (int i = 0; i < 50 && !bridge->Start(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return bridge->port();
    }
    inverter.reset();
    sim::InverterOptions o;
    const sim::InverterMode modes[] = {sim::InverterMode::kNormal, sim::InverterMode::kCloseAtOnce,
                                       sim::InverterMode::kGarbage, sim::InverterMode::kTextOnly,
                                       sim::InverterMode::kSilent};
    o.mode = modes[mode_index % 5];
    inverter = std::make_unique<sim::InverterSimulator>(o);
    for (int i = 0; i < 50 && !inverter->Start(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return inverter->port();
  }

  void Read() {
    block->SetInput(0, 5.0L);
    block->Step();
    block->SetInput(0, 0.0L);
    block->Step();  // the falling clock reads
  }
};

long CountLines(const fs::path& dir) {
  long lines = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".rows") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) ++lines;
  }
  return lines;
}

bool WaitFor(const std::string& path, bool present) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long readings = 100000;
  std::string plugins = TAMRIX_PLUGIN_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--readings") readings = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--plugins") plugins = argv[i + 1];
  }
  if (readings < 1000) readings = 1000;
  const std::string root = fs::absolute("soak-state").string();
  const std::string db_state = root + "/db",
                    scripts = std::string(TAMRIX_SOURCE_DIR) + "/tests/support/mariadb/";
  fs::remove_all(root + "/spool");
  fs::create_directories(root);
  ::setenv("TAMRIX_STATE_DIR", root.c_str(), 1);
  if (std::system(("bash " + scripts + "start.sh " + db_state).c_str()) != 0) return 1;
  struct StopDb {
    std::string cmd;
    ~StopDb() { std::system(cmd.c_str()); }
  } stop_db{"bash " + scripts + "stop.sh " + db_state + " >/dev/null"};
  const auto env = test::LoadMariaDbEnv(db_state + "/conn.env");
  if (!env) return 1;
  {
    test::SqlSession admin(*env);
    admin.Exec("DROP DATABASE IF EXISTS soak");
    admin.Exec("CREATE DATABASE soak");
    admin.Exec(
        "CREATE TABLE soak.tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
        "varchar(32))");
    admin.Exec(
        "CREATE TABLE soak.tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
        "varchar(32))");
  }

  std::vector<Soaked> blocks(3);
  blocks[0].plugin = "Zolder";
  blocks[1].plugin = "Loods";
  blocks[2].plugin = "Tesmora";
  blocks[2].meter = true;
  for (Soaked& b : blocks) {
    std::string error;
    b.library = host::Plugin::Load(plugins + "/" + b.plugin + ".so", error);
    if (!b.library) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    b.block = std::make_unique<host::BlockInstance>(*b.library);
    b.port = b.StartSim(0);
    host::BlockInstance& k = *b.block;
    const std::string base = "soak_" + b.plugin;
    const std::size_t first = b.meter ? 1 : 2;  // the sensor id's slot; the others follow
    k.SetText(first, "7");
    k.SetText(first + 1, base);
    k.SetText(first + 2, "soak");
    k.SetText(first + 3, env->port);
    k.SetText(first + 4, env->host);
    k.SetText(first + 5, env->password);
    k.SetText(first + 6, env->user);
    k.SetText(first + 7, "1");
    if (b.meter) {
      const int user[][2] = {{42, 127},    {44, 0}, {46, 0},    {48, 1},
                             {50, b.port}, {51, 1}, {39, 1000}, {40, 1000}};
      for (const auto& [e, v] : user) k.SetUser(static_cast<std::size_t>(e), v);
    } else {
      const int user[][2] = {{28, 127},       {29, 0}, {30, 0},    {31, 1},  {32, b.port},
                             {34, 602574901}, {53, 1}, {54, 1000}, {55, 300}};
      for (const auto& [e, v] : user) k.SetUser(static_cast<std::size_t>(e), v);
      const inverter::RequestFrame frame = inverter::ComposeRequestFrame(602574901);
      for (std::size_t i = 0; i < frame.size(); ++i) k.SetUser(35 + i, frame[i]);
      k.SetInput(1, 5.0L);  // enabled
    }
    k.SimStart();
    k.Step();  // reads the settings: the table name gets its year
    b.table = k.Text(first + 1);
  }

  // Faults: every 5000 readings a few readings with each block's simulator in a
  // fault mode; the database away three times, for 300 readings each.
  const long outages[] = {readings / 5, readings * 9 / 20, readings * 7 / 10};
  long spooled = 0;
  long rss_start = 0, rss_middle = 0;
  const auto started = std::chrono::steady_clock::now();
  for (long r = 0; r < readings; ++r) {
    const bool fault = r % 5000 >= 4990;
    if (r % 5000 == 4990 || r % 5000 == 0) {
      const int mode = fault ? static_cast<int>(1 + (r / 5000) % 4) : 0;
      for (Soaked& b : blocks) b.StartSim(mode);
    }
    for (const long o : outages) {
      if (r == o) {
        std::ofstream(db_state + "/pause").put('\n');
        if (!WaitFor(db_state + "/paused", true)) return 1;
      }
      if (r == o + 300) {
        spooled += CountLines(root + "/spool");
        fs::remove(db_state + "/pause");
        if (!WaitFor(db_state + "/paused", false)) return 1;
      }
    }
    for (Soaked& b : blocks) {
      b.Read();
      if (!fault) ++b.decoded;
    }
    if (r == 1000) rss_start = RssKb();
    if (r == readings / 2) rss_middle = RssKb();
    if (r % 10000 == 0) std::fprintf(stderr, "soak: %ld readings\n", r);
  }
  // The last outage's rows go in with the next readings; a few more drain any backlog.
  for (int i = 0; i < 20 && CountLines(root + "/spool") > 0; ++i) {
    for (Soaked& b : blocks) {
      b.Read();
      ++b.decoded;
    }
  }
  const long rss_end = RssKb();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  bool ok = true;
  test::SqlSession db(*env, "soak");
  std::printf("soak: %ld readings per block in %.0f s\n", readings, seconds);
  std::printf("memory (VmRSS): start %ld kB, middle %ld kB, end %ld kB\n", rss_start, rss_middle,
              rss_end);
  std::printf("rows spooled while the database was away (and replayed): %ld\n", spooled);
  for (Soaked& b : blocks) {
    const std::string rows = db.Value("SELECT COUNT(*) FROM `" + b.table + "`");
    std::printf("%-8s table %-20s decoded readings %ld, rows %s\n", b.plugin.c_str(),
                b.table.c_str(), b.decoded, rows.c_str());
    if (rows != std::to_string(b.decoded)) ok = false;
    b.block->SimStop();
  }
  const long left = CountLines(root + "/spool");
  std::printf("rows still in the spools: %ld\n", left);
  if (left != 0) ok = false;
  if (rss_end > rss_start + rss_start / 10) {
    std::printf("memory grew by more than 10%%\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
