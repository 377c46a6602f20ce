// What one measurement-log call costs against a real MariaDB, and that the
// cost does not grow with the year's table. Starts its own throwaway server
// with the test fixture's scripts, and stops it at the end.
// Run (Linux only):
//   cmake --preset linux && cmake --build --preset linux --target tamrix_log_bench
//   build/linux/bench/log/tamrix_log_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log/log.h"
#include "tests/support/mariadb_env.h"

namespace {
using namespace tamrix;

const std::array<std::string_view, 8> kValues = {"21.5", "3.25", "312.4", "5.1",
                                                 "1580", "231.7", "12345.6", "8760"};
test::MariaDbEnv g_env;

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

void LogCall(benchmark::State& state, std::string_view table) {
  const log::LogSettings s = Settings(table);
  for (auto _ : state) {
    if (log::LogMeasurement(s, {log::Layout::kInverter, 15000}, kValues, '.') != log::kLogOk) {
      state.SkipWithError("log call failed");
      break;
    }
  }
}

// connect, list, update, insert, quit
void BM_LogCall(benchmark::State& state) { LogCall(state, "PV_2026"); }
BENCHMARK(BM_LogCall)->Unit(benchmark::kMicrosecond);

// the INSERT alone on a connection that stays open
void BM_InsertOnOpenConnection(benchmark::State& state) {
  test::SqlSession session(g_env, "bench");
  const std::string sql =
      "INSERT INTO PV_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM) VALUES "
      "('2026-03-07 14:05:09', 7, 21.5, 3.25, 312.4, 5.1, 1580, 231.7, 12345.6, 8760)";
  for (auto _ : state) {
    if (!session.Exec(sql)) {
      state.SkipWithError(session.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InsertOnOpenConnection)->Unit(benchmark::kMicrosecond);

void BM_LogCall_TableEmpty(benchmark::State& state) { LogCall(state, "PVEMPTY_2026"); }
BENCHMARK(BM_LogCall_TableEmpty)->Unit(benchmark::kMicrosecond);

void BM_LogCall_Table200kRows(benchmark::State& state) { LogCall(state, "PVBIG_2026"); }
BENCHMARK(BM_LogCall_Table200kRows)->Unit(benchmark::kMicrosecond);

bool Prepare() {
  test::SqlSession admin(g_env);
  if (!admin.ok()) return false;
  const char* setup[] = {
      "DROP DATABASE IF EXISTS bench", "CREATE DATABASE bench",
      "CREATE TABLE bench.tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32))",
  };
  for (const char* sql : setup) {
    if (!admin.Exec(sql)) return false;
  }
  test::SqlSession db(g_env, "bench");
  for (const char* t : {"PV_2026", "PVEMPTY_2026", "PVBIG_2026"}) {
    if (!db.Exec(log::CreateTableStatement(log::Layout::kInverter, t))) return false;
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
      std::printf("rows in PVBIG_2026 at the end: %s\n", db.Value("SELECT COUNT(*) FROM PVBIG_2026").c_str());
      rc = 0;
    } else {
      std::fprintf(stderr, "bench: preparing the database failed\n");
    }
  }
  std::system(("bash " + scripts + "stop.sh " + state).c_str());
  return rc;
}
