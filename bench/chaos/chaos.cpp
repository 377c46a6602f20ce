// Chaos run: every reading lands in its table exactly once, whatever happens
// around the host. tamrix-host runs a diagram with a Tesmora block (P1 bridge)
// and a Loods block (inverter), both logging, against simulators on 127.0.0.1
// whose every telegram and every answer carries a value of its own (the meter's
// tariff-1 counter rises by 0.01 kWh a telegram, the inverter's energy total by
// 0.1 kWh an answer; the tables keep two decimals). Meanwhile, at random:
//   - the host reaches its MariaDB through a proxy of this program that cuts
//     connections at connect and right after forwarding one of the client's
//     packets, before the server's answer gets back (the lost answer; more
//     often after an INSERT);
//   - the server is stopped for a few seconds to a minute and started again
//     (same data, same port);
//   - the host is SIGKILLed and started again;
//   - the spool folder (a small tmpfs mounted here) is filled to the last byte
//     for a while, then freed.
// Then the faults stop, the host runs until its spool is empty, is stopped, and
// the tables are checked against what the host showed.
//
// What a user may expect, and what is checked:
//   - A reading is taken when the host shows it: a step line of its --json
//     output whose value ($181 for the meter, $Etot for the inverter) is new.
//     The block logs a reading before its step line is printed, so a shown
//     reading was written, or kept in the spool on disk, or (only while the
//     spool folder cannot be written) kept in the process's memory.
//   - Every taken reading is in the table exactly once at the end. The one
//     exception: a reading that the host could only keep in memory (its step's
//     trace says "rows wait in memory") and that had not left memory yet when
//     the host was SIGKILLed is gone with the process; it is counted as
//     "excused", never as kept.
//   - A reading in flight when the host was SIGKILLed (read, but its step line
//     never printed) is not taken: it may be in the table or not, but at most
//     once, and only between the last reading the killed run showed and the
//     first one the next run showed (at most one per kill: one step runs at a
//     time).
//   - A reading whose step says "cannot keep the row" (the spool could not
//     take it: a full disk) is missing all the same, however honestly said.
//   - No value is stored twice; no row holds a value no reading had; nothing
//     is set aside as refused; no rows wait in the spool at the end (empty
//     spool files left behind do not count).
// Exit status 0 only when all of that holds; otherwise 1, with the values
// missing or doubled and the host's output lines around each. 2: the run could
// not be set up (not root, no MariaDB, ...).
//
// Run it by hand, as root (it mounts a tmpfs), from a Linux build tree:
//   cmake --preset linux -B build/linux
//   cmake --build build/linux --target tamrix_chaos
//   build/linux/bench/chaos/tamrix_chaos                 # 15 minutes of faults
//   build/linux/bench/chaos/tamrix_chaos --short         # about 2 minutes
//   build/linux/bench/chaos/tamrix_chaos --minutes 5 --seed 42 --work /tmp/chaos
// Options: --minutes N (faults for N minutes, default 15), --short (2 minutes
// with shorter pauses), --seed N (the faults' random choices; printed at the
// start), --work DIR (default ./chaos-state: the database server, the host's
// output per run host-N.jsonl, events.log; kept after the run for reading),
// --drain S (at most S seconds for the spool to empty, default 180),
// --cut-connect P, --cut-packet P, --cut-insert P (probabilities of a cut at
// connect, after any packet, after an INSERT; defaults 0.05, 0.01, 0.15),
// --no-full-disk (leave the spool disk alone).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/inverter_simulator.h"
#include "sim/p1_bridge_simulator.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
}

Clock::time_point g_start;
std::FILE* g_events = nullptr;  // events.log in the work folder

double Elapsed() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// One line on stderr and in events.log, with the seconds since the start.
void Say(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[%7.1f s] %s\n", Elapsed(), text);
  if (g_events != nullptr) {
    std::fprintf(g_events, "[%7.1f s] %s\n", Elapsed(), text);
    std::fflush(g_events);
  }
}

struct Options {
  double minutes = 15;
  bool short_run = false;
  unsigned long long seed = 0;
  std::string work = "chaos-state";
  double drain_s = 180;
  double cut_connect = 0.05, cut_packet = 0.01, cut_insert = 0.15;
  bool full_disk = true;
};

// The faults' random choices, shared by the proxy's threads.
class Dice {
 public:
  explicit Dice(unsigned long long seed) : gen_(seed) {}
  double Uniform(double low, double high) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_real_distribution<double>(low, high)(gen_);
  }
  bool Chance(double p) { return Uniform(0, 1) < p; }

 private:
  std::mutex mutex_;
  std::mt19937_64 gen_;
};

// ---------------------------------------------------------------------------
// The proxy between the host and MariaDB: a thread per connection, and cuts.

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes `fd`, with a reset instead of an orderly close when `reset`.
void CloseSocket(int fd, bool reset) {
  if (reset) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

class Proxy {
 public:
  Proxy(Dice& dice, const Options& o) : dice_(dice), options_(o) {}
  ~Proxy() { Stop(); }

  // Listens on a free loopback port and forwards to `upstream`.
  bool Start(std::uint16_t upstream) {
    upstream_ = upstream;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { Accept(); });
    return true;
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    if (accepting_.joinable()) accepting_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return sessions_ == 0; });
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void Cutting(bool on) { cutting_ = on; }

  std::atomic<long> connections{0}, connect_cuts{0}, packet_cuts{0}, insert_cuts{0};

 private:
  void Accept() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++sessions_;
      }
      std::thread([this, client] {
        Serve(client);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--sessions_ == 0) idle_.notify_all();
      }).detach();
    }
  }

  // A client's command packet that is a query starting with INSERT.
  static bool IsInsert(const std::string& packet) {
    if (packet.size() < 5 || packet[3] != 0 || packet[4] != 0x03) return false;
    std::size_t at = 5;
    while (at < packet.size() && std::isspace(static_cast<unsigned char>(packet[at]))) ++at;
    return packet.size() - at >= 6 && strncasecmp(packet.data() + at, "INSERT", 6) == 0;
  }

  void Serve(int client) {
    if (cutting_ && dice_.Chance(options_.cut_connect)) {
      ++connect_cuts;
      CloseSocket(client, dice_.Chance(0.5));
      return;
    }
    const int server = ConnectLoopback(upstream_);
    if (server < 0) {  // the server is away: the client sees the connection close
      ::close(client);
      return;
    }
    std::string pending;  // the client's bytes not yet a whole packet
    char buffer[16384];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 200) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || !SendAll(client, buffer, static_cast<std::size_t>(n))) break;
      }
      if (p[0].revents == 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // Forwarded a whole packet at a time, so that a cut falls right after one.
      bool cut = false, insert = false;
      while (!cut && pending.size() >= 4) {
        const std::size_t length = std::size_t{static_cast<unsigned char>(pending[0])} |
                                   std::size_t{static_cast<unsigned char>(pending[1])} << 8 |
                                   std::size_t{static_cast<unsigned char>(pending[2])} << 16;
        if (pending.size() < length + 4) break;
        const std::string packet = pending.substr(0, length + 4);
        pending.erase(0, length + 4);
        if (!SendAll(server, packet.data(), packet.size())) break;
        insert = IsInsert(packet);
        cut = cutting_ && dice_.Chance(insert ? options_.cut_insert : options_.cut_packet);
      }
      if (cut) {
        LoseAnswer(client, server, insert);
        return;
      }
    }
    ::close(client);
    ::close(server);
  }

  // The client's packet went out; its answer never reaches the client. The
  // server is let go at once (it may or may not have run the statement), or
  // after its answer came (it did).
  void LoseAnswer(int client, int server, bool insert) {
    ++packet_cuts;
    if (insert) ++insert_cuts;
    CloseSocket(client, dice_.Chance(0.5));
    if (dice_.Chance(0.5)) {
      pollfd p{server, POLLIN, 0};
      ::poll(&p, 1, 2000);
    }
    CloseSocket(server, dice_.Chance(0.5));
  }

  Dice& dice_;
  const Options& options_;
  std::uint16_t upstream_ = 0, port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false}, cutting_{true};
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int sessions_ = 0;
};

// ---------------------------------------------------------------------------
// The database server (the test fixture's scripts) and the mariadb client.

struct Db {
  std::string scripts, state;              // tests/support/mariadb/, its state folder
  std::map<std::string, std::string> env;  // conn.env

  bool Start() {
    if (std::system(("bash '" + scripts + "start.sh' '" + state + "' >&2").c_str()) != 0) {
      return false;
    }
    std::ifstream in(state + "/conn.env");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !env["MARIADB_PORT"].empty();
  }
  void Stop() {
    std::system(("bash '" + scripts + "stop.sh' '" + state + "' >/dev/null 2>&1").c_str());
  }
  // The supervisor stops the server while STATE/pause exists and says so
  // with STATE/paused; it starts it again on the same port and data.
  bool Pause(bool on) {
    const std::string pause = state + "/pause", paused = state + "/paused";
    if (on) {
      std::ofstream(pause).put('\n');
    } else {
      fs::remove(pause);
    }
    for (int i = 0; i < 600; ++i) {
      if (fs::exists(paused) == on) return true;
      if (fs::exists(state + "/failed")) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Rows of `sql` (tab-separated fields), straight to the server, never
  // through the proxy; nullopt when the client failed.
  std::optional<std::vector<std::vector<std::string>>> Query(const std::string& sql,
                                                             const std::string& database) {
    const std::string command = "mariadb --protocol=tcp -h 127.0.0.1 -P " + env["MARIADB_PORT"] +
                                " -u " + env["MARIADB_USER"] + " -p'" + env["MARIADB_PASSWORD"] +
                                "' -N -B -e \"" + sql + "\" " + database;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      std::vector<std::string> fields(1);
      for (const char ch : line) {
        if (ch == '\t')
          fields.emplace_back();
        else
          fields.back().push_back(ch);
      }
      rows.push_back(std::move(fields));
      line.clear();
    }
    if (::pclose(p) != 0) return std::nullopt;
    return rows;
  }
};

// ---------------------------------------------------------------------------
// The spool folder on a tmpfs of its own, and the filler that makes it full.

struct SpoolDisk {
  std::string path;
  bool mounted = false, full = false;

  bool Mount() {
    fs::create_directories(path);
    ::umount2(path.c_str(), MNT_DETACH);  // a leftover of an interrupted run
    mounted = ::mount("tamrix-chaos", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=256k,mode=0700") == 0;
    return mounted;
  }
  void Unmount() {
    if (mounted && ::umount2(path.c_str(), MNT_DETACH) != 0) {
      std::fprintf(stderr, "chaos: cannot unmount %s: %s\n", path.c_str(), std::strerror(errno));
    }
    mounted = false;
  }
  std::string filler() const { return path + "/zz-chaos-filler"; }
  // Writes the filler until the disk refuses another byte.
  void Fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char zeros[4096] = {};
    for (std::size_t chunk : {sizeof zeros, std::size_t{1}}) {
      while (::write(fd, zeros, chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    ::close(fd);
    full = true;
  }
  void Free() {
    fs::remove(filler());
    full = false;
  }
  // Spool files with rows still waiting: rows files that hold any, and side files.
  std::vector<std::string> Waiting() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) {
      const std::string name = e.path().filename().string();
      if ((name.ends_with(".rows") && e.file_size(ec) > 0) || name.ends_with(".side") ||
          name.ends_with(".taking"))
        names.push_back(name);
    }
    return names;
  }
};

// ---------------------------------------------------------------------------
// The host: tamrix-host run DIAGRAM --json --trace, one output file per run.

struct Host {
  std::string program, diagram, work;
  pid_t pid = -1;
  int runs = 0;
  std::vector<std::string> outputs;  // host-N.jsonl, in run order
  std::vector<bool> killed;          // per run: ended by SIGKILL

  bool Start() {
    const std::string out = work + "/host-" + std::to_string(runs) + ".jsonl";
    const std::string err = work + "/host-" + std::to_string(runs) + ".err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {program, "run", diagram, "--json", "--trace"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    outputs.push_back(out);
    killed.push_back(false);
    ++runs;
    return true;
  }
  // The exit status when the host ended by itself since the last look.
  std::optional<int> Ended() {
    if (pid < 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid = -1;
    return status;
  }
  void Kill() {
    if (pid < 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    killed.back() = true;
  }
  // SIGTERM: the step in progress ends, SimStop; the exit status, or -1 when
  // it had to be killed after 30 s.
  int Terminate() {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    Kill();
    return -1;
  }
};

// ---------------------------------------------------------------------------
// What the host showed: every reading it took, per block.

// A value in hundredths, as the tables keep it ("100.010" -> 10001).
long long Hundredths(const std::string& text) {
  return std::llround(std::strtod(text.c_str(), nullptr) * 100);
}

// The text of `"key":VALUE` in a JSON line (up to the next "," or "}"), or "".
std::string JsonValue(const std::string& line, const std::string& key) {
  const std::string at = "\"" + key + "\":";
  const std::size_t from = line.find(at);
  if (from == std::string::npos) return {};
  const std::size_t begin = from + at.size();
  const std::size_t end = line.find_first_of(",}", begin);
  return line.substr(begin, end - begin);
}

struct Reading {
  int run = 0;
  int line = 0;         // in that run's output, from 1
  bool memory = false;  // its step said rows wait in memory
  bool unkept = false;  // its step said the row could not be kept
};

struct BlockSeen {
  std::string name, plugin, pin;  // "meter", "Tesmora", "$181"
  std::map<long long, Reading> taken;
  std::set<long long> excused;  // kept only in memory when the host was killed
  std::map<int, std::pair<long long, long long>> span;  // per run: first and last value
};

struct Seen {
  std::vector<BlockSeen> blocks;
  long long replayed = 0, kept = 0, uncertain = 0, memory_steps = 0, unkept = 0, dropped = 0,
            set_aside = 0;
  std::vector<std::string> odd;  // warnings worth a look
};

// The number just before `what` in `line` ("12 rows replayed" -> 12), or 0.
long long CountBefore(const std::string& line, const std::string& what) {
  const std::size_t at = line.find(what);
  if (at == std::string::npos || at < 2) return 0;
  std::size_t begin = at - 1;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
  return std::strtoll(line.c_str() + begin, nullptr, 10);
}

void ReadRun(const std::string& path, int run, bool killed, Seen& seen) {
  std::ifstream in(path);
  std::vector<std::string> traces;  // since the last step line: the next step's
  std::map<std::string, std::vector<long long>> in_memory;  // per plug-in, this run
  std::map<std::string, long long> last;                    // per block, this run
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find("\"trace\":") != std::string::npos) {
      traces.push_back(line);
      seen.replayed += CountBefore(line, " rows replayed from the spool");
      seen.dropped += CountBefore(line, " oldest rows dropped");
      seen.set_aside += CountBefore(line, " rows set aside");
      if (line.find("the row is kept in the spool") != std::string::npos) ++seen.kept;
      if (line.find("the row may have reached the server") != std::string::npos) ++seen.uncertain;
      if (line.find("cannot keep the row") != std::string::npos) ++seen.unkept;
      continue;
    }
    if (line.find("\"warning\":") != std::string::npos &&
        line.find("periods missed") == std::string::npos) {
      seen.odd.push_back(path + ":" + std::to_string(number) + ": " + line);
    }
    const std::string block = JsonValue(line, "block");
    if (line.find("\"step\":") == std::string::npos || block.empty()) continue;
    for (BlockSeen& b : seen.blocks) {
      if (block != "\"" + b.name + "\"") continue;
      const std::string text = JsonValue(line, b.pin);
      if (text.empty() || text == "null") break;
      const long long value = Hundredths(text);
      if (last.count(b.name) != 0 && last[b.name] == value) break;  // nothing new read
      last[b.name] = value;
      bool memory = false, unkept = false;
      for (const std::string& t : traces) {
        if (t.find("\"trace\":\"" + b.plugin + " [") == std::string::npos) continue;
        memory = memory || t.find("rows wait in memory") != std::string::npos;
        unkept = unkept || t.find("cannot keep the row") != std::string::npos;
      }
      // The log ran for this reading: either rows still wait in memory, or
      // none do any more.
      if (memory) {
        in_memory[b.plugin].push_back(value);
        ++seen.memory_steps;
      } else {
        in_memory[b.plugin].clear();
      }
      b.taken[value] = Reading{run, number, memory, unkept};
      auto [it, first] = b.span.try_emplace(run, value, value);
      if (!first) it->second.second = value;
      break;
    }
    traces.clear();
  }
  if (!killed) return;
  for (BlockSeen& b : seen.blocks) {
    for (const long long v : in_memory[b.plugin]) b.excused.insert(v);
  }
}

// The killed runs that may have left a row of `value` that no step line
// showed: the row lies after the last value shown before it and before the
// next one shown, and a run in between ended by a kill.
std::vector<int> KillsAround(const BlockSeen& b, const Host& host, long long value) {
  int before = -1, after = host.runs;  // runs with readings around the value
  for (const auto& [run, span] : b.span) {
    if (span.first > value) {
      after = run;
      break;
    }
    before = run;
  }
  if (before >= 0 && b.span.at(before).second > value) return {};  // amid one run's readings
  std::vector<int> kills;
  for (int run = std::max(before, 0); run < after; ++run) {
    if (host.killed[static_cast<std::size_t>(run)]) kills.push_back(run);
  }
  return kills;
}

// The host's output lines `line` - 8 to `line` + 2 of run `run`.
void ShowAround(const Host& host, const Reading& r) {
  std::ifstream in(host.outputs[static_cast<std::size_t>(r.run)]);
  int number = 0;
  std::printf("    %s, lines %d to %d:\n", host.outputs[static_cast<std::size_t>(r.run)].c_str(),
              std::max(1, r.line - 8), r.line + 2);
  for (std::string line; std::getline(in, line);) {
    if (++number >= r.line - 8 && number <= r.line + 2) {
      std::printf("    %s %s\n", number == r.line ? ">" : " ", line.substr(0, 400).c_str());
    }
  }
}

std::string Decimal(long long hundredths) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", hundredths / 100, hundredths % 100);
  return text;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      o.short_run = true;
      o.minutes = 2;
      continue;
    }
    if (a == "--no-full-disk") {
      o.full_disk = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--minutes")
      o.minutes = std::strtod(v, nullptr);
    else if (a == "--seed")
      o.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--work")
      o.work = v;
    else if (a == "--drain")
      o.drain_s = std::strtod(v, nullptr);
    else if (a == "--cut-connect")
      o.cut_connect = std::strtod(v, nullptr);
    else if (a == "--cut-packet")
      o.cut_packet = std::strtod(v, nullptr);
    else if (a == "--cut-insert")
      o.cut_insert = std::strtod(v, nullptr);
    else
      return false;
  }
  return o.minutes > 0;
}

// When the next episode of a fault starts and how long it lasts, in seconds.
struct Fault {
  double gap_low, gap_high, length_low, length_high;
  double next = 0, until = -1;  // until >= 0: in an episode
  int episodes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = static_cast<unsigned long long>(std::random_device{}());
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tamrix_chaos [--short | --minutes N] [--seed N] [--work DIR] "
                 "[--drain S]\n                    [--cut-connect P] [--cut-packet P] "
                 "[--cut-insert P] [--no-full-disk]   (see chaos.cpp)\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tamrix_chaos: run it as root (it mounts a tmpfs for the spool)\n");
    return 2;
  }
  g_start = Clock::now();
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string work = fs::absolute(o.work).string();
  const std::string state = work + "/state";
  fs::create_directories(work);
  for (const auto& e : fs::directory_iterator(work)) {  // the last run's outputs
    const std::string name = e.path().filename().string();
    if (name.starts_with("host-") || name.ends_with(".toml")) fs::remove(e.path());
  }
  g_events = std::fopen((work + "/events.log").c_str(), "w");
  Dice dice(o.seed);
  Say("seed %llu, faults for %.1f minutes, work folder %s", o.seed, o.minutes, work.c_str());

  // Everything started below is stopped by this, on every way out.
  Db db{std::string(TAMRIX_SOURCE_DIR) + "/tests/support/mariadb/", work + "/db", {}};
  SpoolDisk disk{state + "/spool"};
  Host host;
  host.program = std::string(TAMRIX_BUILD_DIR) + "/host/tamrix-host";
  host.diagram = work + "/chaos.toml";
  host.work = work;
  Proxy proxy(dice, o);
  struct Cleanup {
    Host& host;
    Proxy& proxy;
    Db& db;
    SpoolDisk& disk;
    ~Cleanup() {
      host.Kill();
      proxy.Stop();
      db.Stop();
      disk.Unmount();
    }
  } cleanup{host, proxy, db, disk};

  if (!disk.Mount()) {
    std::fprintf(stderr, "tamrix_chaos: cannot mount a tmpfs on %s: %s\n", disk.path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  ::setenv("TAMRIX_STATE_DIR", state.c_str(), 1);
  if (!db.Start()) {
    std::fprintf(stderr, "tamrix_chaos: the database server did not start\n");
    return 2;
  }
  const std::string database = "chaos";
  if (!db.Query("DROP DATABASE IF EXISTS " + database + "; CREATE DATABASE " + database + "; " +
                    "CREATE TABLE " + database +
                    ".tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
                    "varchar(32)); CREATE TABLE " +
                    database +
                    ".tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
                    "varchar(32));",
                "mysql")) {
    std::fprintf(stderr, "tamrix_chaos: cannot create the database %s\n", database.c_str());
    return 2;
  }
  if (!proxy.Start(static_cast<std::uint16_t>(std::stoi(db.env["MARIADB_PORT"])))) {
    std::fprintf(stderr, "tamrix_chaos: the proxy cannot listen\n");
    return 2;
  }

  tamrix::sim::P1Options p1;
  p1.values.e181 = "000100.000";
  p1.e181_step = 0.01;
  tamrix::sim::P1BridgeSimulator bridge(p1);
  tamrix::sim::InverterOptions inv;
  inv.values.energy_total = 1000.0;
  inv.energy_total_step = 0.1;
  tamrix::sim::InverterSimulator inverter(inv);
  if (!bridge.Start() || !inverter.Start()) {
    std::fprintf(stderr, "tamrix_chaos: the simulators cannot listen\n");
    return 2;
  }
  const auto& env = db.env;
  std::ofstream(host.diagram) << "# Written by tamrix_chaos for one run.\n"
                              << "plugins = \"" << TAMRIX_BUILD_DIR << "/plugins\"\n\n"
                              << "[database]\nhost = \"127.0.0.1\"\nport = " << proxy.port()
                              << "\nuser = \"" << env.at("MARIADB_USER") << "\"\npassword = \""
                              << env.at("MARIADB_PASSWORD") << "\"\nname = \"" << database
                              << "\"\n\n"
                              << "[blocks.meter]\nplugin = \"Tesmora\"\nperiod = \"250ms\"\n"
                              << "table = \"P1\"\nsensor = 3\nsettings = { address = "
                              << "\"127.0.0.1\", Port = " << bridge.port()
                              << ", ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }\n\n"
                              << "[blocks.shed]\nplugin = \"Loods\"\nperiod = \"250ms\"\n"
                              << "table = \"Shed\"\nsensor = 11\nsettings = { Inverter = "
                              << inv.serial
                              << ", address = \"127.0.0.1\", Port = " << inverter.port()
                              << ", ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }\n";
  if (!host.Start()) {
    std::fprintf(stderr, "tamrix_chaos: cannot start %s\n", host.program.c_str());
    return 2;
  }

  // The faults, each on its own random beat (seconds). A short run keeps
  // its episodes short, so that each kind happens more than once.
  const double scale = o.short_run || o.minutes < 5 ? 0.3 : 1.0;
  Fault db_stop{15 * scale, 90 * scale, 3, std::max(6.0, 60 * scale)};
  Fault kills{10 * scale, 60 * scale, 0.2, 3};
  Fault disk_full{15 * scale, 90 * scale, 5, std::max(8.0, 45 * scale)};
  for (Fault* f : {&db_stop, &kills, &disk_full}) f->next = dice.Uniform(f->gap_low, f->gap_high);
  int unexpected_exits = 0;
  bool failed_setup = false;
  const double chaos_end = o.minutes * 60;
  auto schedule = [&](Fault& f, double now) {
    f.until = -1;
    f.next = now + dice.Uniform(f.gap_low, f.gap_high);
  };
  while (!g_interrupted && Elapsed() < chaos_end) {
    std::this_thread::sleep_for(100ms);
    const double now = Elapsed();
    if (const auto status = host.Ended()) {
      ++unexpected_exits;
      Say("the host ended by itself (status %d): started again", *status);
      host.Start();
    }
    if (kills.until >= 0 && now >= kills.until) {
      host.Start();
      Say("host started again (run %d)", host.runs - 1);
      schedule(kills, now);
    } else if (kills.until < 0 && now >= kills.next) {
      host.Kill();
      ++kills.episodes;
      kills.until = now + dice.Uniform(kills.length_low, kills.length_high);
      Say("host SIGKILLed (kill %d)", kills.episodes);
    }
    if (db_stop.until >= 0 && now >= db_stop.until) {
      if (!db.Pause(false)) {
        Say("the database server did not start again");
        failed_setup = true;
        break;
      }
      Say("database server started again");
      schedule(db_stop, Elapsed());
    } else if (db_stop.until < 0 && now >= db_stop.next) {
      if (!db.Pause(true)) {
        Say("the database server did not stop");
        failed_setup = true;
        break;
      }
      ++db_stop.episodes;
      db_stop.until = Elapsed() + dice.Uniform(db_stop.length_low, db_stop.length_high);
      Say("database server stopped (stop %d, for %.0f s)", db_stop.episodes,
          db_stop.until - Elapsed());
    }
    if (disk_full.until >= 0 && now >= disk_full.until) {
      disk.Free();
      Say("spool disk freed");
      schedule(disk_full, now);
    } else if (o.full_disk && disk_full.until < 0 && now >= disk_full.next) {
      disk.Fill();
      ++disk_full.episodes;
      disk_full.until = now + dice.Uniform(disk_full.length_low, disk_full.length_high);
      Say("spool disk full (episode %d, for %.0f s)", disk_full.episodes, disk_full.until - now);
    }
  }
  if (g_interrupted || failed_setup) {
    Say("run %s: nothing checked", g_interrupted ? "interrupted" : "failed");
    return 2;
  }

  // The faults stop; the host runs until its spool is empty.
  const double chaos_seconds = Elapsed();
  proxy.Cutting(false);
  if (disk.full) disk.Free();
  if (db_stop.until >= 0 && !db.Pause(false)) {
    Say("the database server did not start again");
    return 2;
  }
  if (host.pid < 0) host.Start();
  Say("faults stopped; waiting for the spool to empty (at most %.0f s)", o.drain_s);
  const double drain_end = Elapsed() + o.drain_s;
  double empty_since = -1;
  std::vector<std::string> waiting;
  while (!g_interrupted && Elapsed() < drain_end) {
    std::this_thread::sleep_for(200ms);
    if (const auto status = host.Ended()) {
      ++unexpected_exits;
      Say("the host ended by itself (status %d): started again", *status);
      host.Start();
    }
    waiting = disk.Waiting();
    if (!waiting.empty()) {
      empty_since = -1;
    } else if (empty_since < 0) {
      empty_since = Elapsed();
    } else if (Elapsed() - empty_since >= 3) {  // a few more steps: memory rows go out too
      break;
    }
  }
  const double drain_seconds = Elapsed() - chaos_seconds;
  const int host_status = host.Terminate();
  Say("host stopped (exit %d) after %.0f s of draining", host_status, drain_seconds);
  // The spool as the run left it, kept beside the outputs: the tmpfs goes.
  const std::string spool_copy = work + "/spool-at-end";
  fs::remove_all(spool_copy);
  fs::copy(disk.path, spool_copy, fs::copy_options::recursive);
  std::vector<std::string> spool_files;
  std::vector<std::string> rejects;
  for (const auto& e : fs::directory_iterator(spool_copy)) {
    spool_files.push_back(e.path().filename().string() + " (" + std::to_string(e.file_size()) +
                          " bytes)");
    if (e.path().extension() == ".rejects") rejects.push_back(e.path().string());
  }
  waiting = disk.Waiting();

  // What the host showed, run by run.
  Seen seen;
  seen.blocks = {{"meter", "Tesmora", "$181", {}, {}, {}}, {"shed", "Loods", "$Etot", {}, {}, {}}};
  for (int run = 0; run < host.runs; ++run) {
    ReadRun(host.outputs[static_cast<std::size_t>(run)], run,
            host.killed[static_cast<std::size_t>(run)], seen);
  }

  // What the tables hold.
  struct Table {
    std::string base, column;
  };
  const Table tables[] = {{"P1", "M181"}, {"Shed", "ETOT"}};
  bool ok = host_status == 0 && unexpected_exits == 0 && waiting.empty() && rejects.empty() &&
            seen.dropped == 0 && seen.set_aside == 0;
  long long readings = 0, rows_total = 0;
  std::printf("\nchaos run, seed %llu\n", o.seed);
  std::printf("duration: %.0f s of faults, %.0f s draining\n", chaos_seconds, drain_seconds);
  std::printf(
      "faults: %d server stops, %ld connections cut at connect, %ld cut after a packet (%ld of "
      "them after an INSERT) of %ld, %d host kills, %d full-disk episodes\n",
      db_stop.episodes, proxy.connect_cuts.load(), proxy.packet_cuts.load(),
      proxy.insert_cuts.load(), proxy.connections.load(), kills.episodes, disk_full.episodes);
  std::printf(
      "spool: %lld rows kept, %lld of them after a lost answer, %lld rows replayed; while the "
      "spool disk was full %lld readings kept in memory, %lld not kept (\"cannot keep the row\")\n",
      seen.kept, seen.uncertain, seen.replayed, seen.memory_steps, seen.unkept);
  std::vector<std::pair<const BlockSeen*, long long>> missing_all, doubled_all;
  std::set<int> kills_used;  // killed runs that explain a row: one step runs at a time
  for (std::size_t t = 0; t < std::size(tables); ++t) {
    BlockSeen& b = seen.blocks[t];
    const auto names = db.Query(
        "SELECT table_name FROM information_schema.tables WHERE "
        "table_schema = '" +
            database + "' AND table_name LIKE '" + tables[t].base + "\\\\_%'",
        database);
    if (!names) {
      std::printf("cannot list the tables of %s\n", database.c_str());
      ok = false;
      continue;
    }
    std::map<long long, int> stored;  // value -> rows
    long long rows = 0;
    for (const auto& name : *names) {
      const auto values =
          db.Query("SELECT " + tables[t].column + " FROM \\`" + name[0] + "\\`", database);
      if (!values) {
        std::printf("cannot read table %s\n", name[0].c_str());
        ok = false;
        continue;
      }
      for (const auto& v : *values) {
        ++stored[Hundredths(v[0])];
        ++rows;
      }
    }
    std::vector<long long> missing, doubled, stray;
    long long unkept = 0;  // missing, and the host said it could not keep them
    long long excused = 0, in_flight = 0;
    for (const auto& [value, count] : stored) {
      if (count > 1) doubled.push_back(value);
      if (b.taken.count(value) != 0) continue;
      // A row of no shown reading: the one in flight at a kill right before it.
      bool explained = false;
      for (const int run : KillsAround(b, host, value)) {
        if (kills_used.insert(run).second) {
          explained = true;
          break;
        }
      }
      if (explained) {
        ++in_flight;
      } else {
        stray.push_back(value);
      }
    }
    for (const auto& [value, r] : b.taken) {
      if (stored.count(value) != 0) continue;
      if (b.excused.count(value) != 0) {
        ++excused;
      } else {
        missing.push_back(value);
        if (r.unkept) ++unkept;
      }
    }
    readings += static_cast<long long>(b.taken.size());
    rows_total += rows;
    const long long expected = static_cast<long long>(b.taken.size()) - excused + in_flight;
    std::printf(
        "%-6s readings %zu, rows %lld (expected %lld: the readings, less %lld excused, plus %lld "
        "in flight at a kill); missing %zu (%lld of them with \"cannot keep the row\"), doubled "
        "%zu, rows of no reading %zu\n",
        b.name.c_str(), b.taken.size(), rows, expected, excused, in_flight, missing.size(), unkept,
        doubled.size(), stray.size());
    if (rows != expected || !missing.empty() || !doubled.empty() || !stray.empty()) ok = false;
    for (const long long v : missing) missing_all.push_back({&b, v});
    for (const long long v : doubled) doubled_all.push_back({&b, v});
    for (const long long v : stray) {
      std::printf("  %s: a row holds %s, which no reading showed and no kill explains\n",
                  b.name.c_str(), Decimal(v).c_str());
    }
  }
  std::printf("total: %lld readings, %lld rows\n", readings, rows_total);
  // The values, and the host's lines around the first few of each kind.
  const auto show = [&](const char* what, const auto& list) {
    std::map<std::string, int> shown;
    for (const auto& [b, v] : list) {
      const auto it = b->taken.find(v);
      const char* note = it == b->taken.end() ? ""
                         : it->second.unkept  ? " (its step said: cannot keep the row)"
                         : it->second.memory  ? " (kept in memory)"
                                              : "";
      std::printf("%s %s %s %s%s\n", what, b->name.c_str(), b->pin.c_str(), Decimal(v).c_str(),
                  note);
      if (it != b->taken.end() && ++shown[b->name + note] <= 3) ShowAround(host, it->second);
    }
  };
  show("MISSING", missing_all);
  show("DOUBLED", doubled_all);
  if (host_status != 0)
    std::printf("the host's last run exited with %d after SIGTERM\n", host_status);
  if (unexpected_exits > 0) std::printf("the host ended by itself %d times\n", unexpected_exits);
  if (!waiting.empty()) {
    std::printf("rows still wait in the spool after %.0f s of draining:\n", drain_seconds);
    for (const std::string& w : waiting) {
      std::ifstream in(spool_copy + "/" + w, std::ios::binary);
      std::string head(400, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
      std::printf("  %s (%ju bytes), begins: \"", w.c_str(),
                  static_cast<std::uintmax_t>(fs::file_size(spool_copy + "/" + w)));
      for (const char c : head) {
        if (c == '\n')
          std::printf("\\n");
        else if (std::isprint(static_cast<unsigned char>(c)))
          std::printf("%c", c);
        else
          std::printf("\\x%02x", static_cast<unsigned char>(c));
      }
      std::printf("\"\n");
    }
  }
  for (const std::string& r : rejects) std::printf("rows set aside in %s\n", r.c_str());
  if (seen.dropped > 0) std::printf("%lld spooled rows dropped\n", seen.dropped);
  for (std::size_t i = 0; i < seen.odd.size() && i < 10; ++i)
    std::printf("warning: %s\n", seen.odd[i].substr(0, 300).c_str());
  if (seen.odd.size() > 10) std::printf("... %zu warnings in all\n", seen.odd.size());
  std::printf("spool folder at the end (copied to %s):", spool_copy.c_str());
  for (const std::string& f : spool_files) std::printf(" %s", f.c_str());
  std::printf("\n");
  std::printf("%s\n",
              ok ? "chaos passed: every reading is in its table exactly once" : "chaos FAILED");
  return ok ? 0 : 1;
}
