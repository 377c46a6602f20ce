// What one measurement-log call costs against a real MariaDB, against the same
// statements through MariaDB Connector/C (when libmariadb-dev is installed),
// and that the cost does not grow with the year's table. Starts its own
// throwaway server with the test fixture's scripts, and stops it at the end.
// Run (Linux only):
//   cmake --preset linux && cmake --build --preset linux --target tamrix_log_bench
//   taskset -c 1 build/linux/bench/log/tamrix_log_bench
// taskset puts the client and the server it starts on one CPU. The figure to
// watch is the "ratio" of BM_LogCallPerConnectorCCall: the median log call
// against the median of the same statements through Connector/C, taken in
// turn. The single benchmarks also count "cpu_us": the CPU time of a call,
// the client's thread and the server's together, which a machine busy with
// other work changes less than the wall time. To see the single benchmarks steadier on a busy
// machine, add
// --benchmark_repetitions=10 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/mysql/client.h"
#include "inverter/layout.h"
#include "tests/support/mariadb_env.h"
#ifdef TAMRIX_BENCH_CONNECTOR_C
#include <mysql.h>
#endif

namespace {
using namespace tamrix;

const std::array<std::string_view, 8> kValues = {"21.5", "3.25",  "312.4",   "5.1",
                                                 "1580", "231.7", "12345.6", "8760"};
test::MariaDbEnv g_env;

// On a machine shared with other work a round trip waits for the scheduler
// now and then; the least of several repetitions shows what a call costs.
double Least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// CPU time in microseconds that the server has used so far, all its threads
// together (a connection's thread may be a cached one of an earlier call).
// With the client thread's own CPU time it gives what a call costs on a
// machine that is busy with other work, where the wall time says less.
double ServerCpuUs() {
  static const std::string pid = [] {
    std::ifstream in(std::string(TAMRIX_BENCH_MARIADB_STATE) + "/server.pid");
    std::string p;
    in >> p;
    return p;
  }();
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1000;
}

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1000;
}

// Counts "cpu_us" for a benchmark: per call, the CPU time of the client's
// thread and of the server together (taken before and after the timed loop).
class CpuPerCall {
 public:
  CpuPerCall() : start_(ServerCpuUs()) { start_ += ThreadCpuUs(); }
  void Report(benchmark::State& state) const {
    double end = ThreadCpuUs();
    end += ServerCpuUs();
    if (state.iterations() > 0)
      state.counters["cpu_us"] = (end - start_) / static_cast<double>(state.iterations());
  }

 private:
  double start_;
};

// A network between client and server: a relay on 127.0.0.1 that passes each
// chunk on `one_way` after it arrived, both ways. On loopback a round trip
// costs a few microseconds; between a host and its database on a home
// network it costs a fraction of a millisecond, and then the number of round
// trips is what a call costs.
class DelayRelay {
 public:
  DelayRelay(const std::string& host, const std::string& port, std::chrono::microseconds one_way)
      : one_way_(one_way) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
    inet_pton(AF_INET, host.c_str(), &to_.sin_addr);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = std::to_string(ntohs(at.sin_port));
    accepting_ = std::thread([this] { Accept(); });
  }
  ~DelayRelay() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    close(listen_);
  }
  const std::string& port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(server, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
        close(server);
        close(client);
        continue;
      }
      for (const int fd : {client, server}) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      // One thread each way; each ends when its side closes, and the last
      // closes both sockets.
      auto pair = std::make_shared<std::pair<int, int>>(client, server);
      // By value: a pump may outlive the relay until its peer closes.
      auto pump = [one_way = one_way_](int from, int to) {
        std::vector<char> buffer(65536);
        for (;;) {
          const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          std::this_thread::sleep_until(std::chrono::steady_clock::now() + one_way);
          if (send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        shutdown(to, SHUT_WR);
      };
      std::thread([pair, pump] {
        std::thread back(pump, pair->second, pair->first);
        pump(pair->first, pair->second);
        back.join();
        close(pair->first);
        close(pair->second);
      }).detach();
    }
  }

  std::chrono::microseconds one_way_;
  sockaddr_in to_{};
  int listen_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
};

log::LogSettings Settings(std::string_view table) {
  log::LogSettings s;
  s.SqlServer.Assign(g_env.host);
  s.SqlPort.Assign(g_env.port);
  s.SqlUser.Assign(g_env.user);
  s.SqlPassword.Assign(g_env.password);
  s.SqlDatabase.Assign("bench");
  s.TableName.Assign(table);
  s.SensorId.Assign("7");
  s.Interval.Assign("60");
  return s;
}

// `via_port`: through a relay. There a call mostly waits, so no CPU count.
void LogCall(benchmark::State& state, std::string_view table, const std::string& via_port = "") {
  log::LogSettings s = Settings(table);
  if (!via_port.empty()) s.SqlPort.Assign(via_port);
  const CpuPerCall cpu;
  for (auto _ : state) {
    if (log::LogMeasurement(s, {inverter::kLogLayout, 15000}, kValues, '.') !=
        block::LogOutcome::kWritten) {
      state.SkipWithError("log call failed");
      break;
    }
  }
  if (via_port.empty()) cpu.Report(state);
}

// connect, log in, then the strict session, the interval and the row as one chain
void BM_LogCall(benchmark::State& state) {
  LogCall(state, "PV_2026");
}
BENCHMARK(BM_LogCall)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Least);

// the INSERT alone on a connection that stays open
void BM_InsertOnOpenConnection(benchmark::State& state) {
  test::SqlSession session(g_env, "bench");
  const std::string sql =
      "INSERT INTO PV_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM) "
      "VALUES "
      "('2026-03-07 14:05:09', 7, 21.5, 3.25, 312.4, 5.1, 1580, 231.7, 12345.6, 8760)";
  for (auto _ : state) {
    if (!session.Exec(sql)) {
      state.SkipWithError(session.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InsertOnOpenConnection)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Least);

#ifdef TAMRIX_BENCH_CONNECTOR_C
// The log call's statements as a plain client sends them.
constexpr std::string_view kStrictSql =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES'))";
constexpr std::string_view kUpdateSql = "UPDATE tamrix_config_col SET mpInterval = '60' LIMIT 1";
constexpr std::string_view kInsertSql =
    "INSERT INTO PV_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM) "
    "VALUES ('2026-03-07 14:05:09', 7, 21.5, 3.25, 312.4, 5.1, 1580, 231.7, 12345.6, 8760)";

// The log call's statements through Connector/C: connect, list the tables,
// store the interval, insert the row, close. `strict` adds the strict-session
// SET as a round trip of its own, as a plain client would send it. Empty, or
// the failure.
std::string ConnectorCOnce(bool strict, const std::string& via_port = "") {
  const unsigned port = static_cast<unsigned>(std::stoul(via_port.empty() ? g_env.port : via_port));
  static const std::string_view statements[] = {kStrictSql, "SHOW TABLES", kUpdateSql, kInsertSql};
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return "mysql_init failed";
  const unsigned timeout = 15;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  bool ok = mysql_real_connect(m, g_env.host.c_str(), g_env.user.c_str(), g_env.password.c_str(),
                               "bench", port, nullptr, CLIENT_FOUND_ROWS) != nullptr;
  for (std::size_t i = strict ? 0 : 1; ok && i < std::size(statements); ++i) {
    ok = mysql_real_query(m, statements[i].data(), statements[i].size()) == 0;
    if (ok && mysql_field_count(m) != 0) {
      MYSQL_RES* r = mysql_use_result(m);
      ok = r != nullptr;
      while (ok && mysql_fetch_row(r) != nullptr) {
      }
      if (r != nullptr) mysql_free_result(r);
    }
  }
  std::string error = ok ? "" : mysql_error(m);
  mysql_close(m);
  return error;
}

void ConnectorCCall(benchmark::State& state, bool strict, const std::string& via_port = "") {
  const CpuPerCall cpu;
  for (auto _ : state) {
    if (const std::string error = ConnectorCOnce(strict, via_port); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  if (via_port.empty()) cpu.Report(state);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `ours` and one Connector/C call in turn (which goes first alternates), each
// timed: the other load of a shared machine falls on both alike. The counters
// give each side's median (ours as `ours_counter`) and their ratio. `ours`
// returns empty, or the failure.
void InTurnWithConnectorC(benchmark::State& state, bool strict,
                          const std::function<std::string()>& ours, const char* ours_counter) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_us, theirs_us;
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, c = 0;
    std::string error;
    for (int side = 0; side < 2 && error.empty(); ++side) {
      const auto start = Clock::now();
      const bool our_side = (side == 0) == ours_first;
      error = our_side ? ours() : ConnectorCOnce(strict);
      (our_side ? a : c) = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    ours_us.push_back(a);
    theirs_us.push_back(c);
    ours_first = !ours_first;
  }
  const double ours_median = Median(ours_us), c_median = Median(theirs_us);
  state.counters[ours_counter] = ours_median;
  state.counters["connector_c_us"] = c_median;
  state.counters["ratio"] = c_median > 0 ? ours_median / c_median : 0;
}

// The log call beside Connector/C. Arg 0: Connector/C sends the statements a
// plain client would, without the strict session; 1: with it, as its own
// round trip.
void BM_LogCallPerConnectorCCall(benchmark::State& state) {
  const log::LogSettings s = Settings("PV_2026");
  InTurnWithConnectorC(
      state, state.range(0) != 0,
      [&]() -> std::string {
        return log::LogMeasurement(s, {inverter::kLogLayout, 15000}, kValues, '.') ==
                       block::LogOutcome::kWritten
                   ? ""
                   : "log call failed";
      },
      "log_us");
}
BENCHMARK(BM_LogCallPerConnectorCCall)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// What each of the log call's statements costs on one CPU: the same client
// connects, logs in and sends a part of the log's chain, in turn with the
// whole Connector/C call. Arg: 0 the login alone, 1 the INSERT, 2 the UPDATE
// and the INSERT, 3 the strict SET, the UPDATE and the INSERT (the log's chain).
void BM_ChainPartPerConnectorCCall(benchmark::State& state) {
  static const std::vector<std::vector<std::string_view>> parts = {
      {}, {kInsertSql}, {kUpdateSql, kInsertSql}, {kStrictSql, kUpdateSql, kInsertSql}};
  std::vector<mysql::Statement> chain;
  for (const std::string_view sql : parts[static_cast<std::size_t>(state.range(0))]) {
    chain.push_back({sql});
  }
  mysql::ConnectParams p;
  p.host = g_env.host;
  p.port = g_env.port;
  p.user = g_env.user;
  p.password = g_env.password;
  p.database = "bench";
  p.multi_statements = true;
  InTurnWithConnectorC(
      state, false,
      [&] {
        mysql::Connection conn;
        std::string error;
        for (const mysql::QueryResult& r : conn.ConnectAndRun(p, chain)) {
          if (!r.ok) error = "chain failed: " + conn.error();
        }
        if (!conn.connected()) error = conn.error();
        conn.Quit();
        return error;
      },
      "part_us");
}
BENCHMARK(BM_ChainPartPerConnectorCCall)
    ->DenseRange(0, 3)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

void BM_ConnectorC_Call(benchmark::State& state) {
  ConnectorCCall(state, false);
}
BENCHMARK(BM_ConnectorC_Call)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Least);
void BM_ConnectorC_CallStrict(benchmark::State& state) {
  ConnectorCCall(state, true);
}
BENCHMARK(BM_ConnectorC_CallStrict)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Least);

// Both calls with 250 us each way between client and server (a 0.5 ms round
// trip, as on a wired home network). Run without taskset: the relay's threads
// need a CPU of their own.
constexpr std::chrono::microseconds kOneWay{250};

void BM_LogCallOverNetwork(benchmark::State& state) {
  const DelayRelay relay(g_env.host, g_env.port, kOneWay);
  LogCall(state, "PV_2026", relay.port());
}
BENCHMARK(BM_LogCallOverNetwork)->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_ConnectorC_CallOverNetwork(benchmark::State& state) {
  const DelayRelay relay(g_env.host, g_env.port, kOneWay);
  ConnectorCCall(state, false, relay.port());
}
BENCHMARK(BM_ConnectorC_CallOverNetwork)->Unit(benchmark::kMicrosecond)->Iterations(400);
#endif

void BM_LogCall_TableEmpty(benchmark::State& state) {
  LogCall(state, "PVEMPTY_2026");
}
BENCHMARK(BM_LogCall_TableEmpty)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Least);

void BM_LogCall_Table200kRows(benchmark::State& state) {
  LogCall(state, "PVBIG_2026");
}
BENCHMARK(BM_LogCall_Table200kRows)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Least);

bool Prepare() {
  test::SqlSession admin(g_env);
  if (!admin.ok()) return false;
  const char* setup[] = {
      "DROP DATABASE IF EXISTS bench",
      "CREATE DATABASE bench",
      "CREATE TABLE bench.tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
      "varchar(32))",
  };
  for (const char* sql : setup) {
    if (!admin.Exec(sql)) return false;
  }
  test::SqlSession db(g_env, "bench");
  for (const char* t : {"PV_2026", "PVEMPTY_2026", "PVBIG_2026"}) {
    if (!db.Exec(log::CreateTableStatement(inverter::kLogLayout, t))) return false;
  }
  return db.Exec(
      "INSERT INTO PVBIG_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM) "
      "SELECT '2026-01-01 00:00:00' + INTERVAL seq MINUTE, 7, 21.5, 3.25, 312.4, 5.1, 1580, 231.7, "
      "12345.6, 8760 FROM seq_1_to_200000");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string state = TAMRIX_BENCH_MARIADB_STATE;
  const std::string scripts = std::string(TAMRIX_SOURCE_DIR) + "/tests/support/mariadb/";
  if (std::system(("bash " + scripts + "start.sh " + state).c_str()) != 0) return 1;
  int rc = 1;
  if (const auto env = test::LoadMariaDbEnv()) {
    g_env = *env;
    if (Prepare()) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      test::SqlSession db(g_env, "bench");
      std::printf("rows in PVBIG_2026 at the end: %s\n",
                  db.Value("SELECT COUNT(*) FROM PVBIG_2026").c_str());
      rc = 0;
    } else {
      std::fprintf(stderr, "bench: preparing the database failed\n");
    }
  }
  std::system(("bash " + scripts + "stop.sh " + state).c_str());
  return rc;
}
