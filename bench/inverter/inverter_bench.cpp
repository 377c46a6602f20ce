// Inverter block figures (reported, never asserted):
//  - an idle step (no clock edge) through the real Zolder export: time per call
//    and heap allocations per call after the first;
//  - a poll of the simulated logger on loopback: the falling-edge step against
//    a bare connect + send 16 bytes + receive the reply + close with plain sockets.
// Run: build/linux/bench/inverter/tamrix_inverter_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/plugin/plugin.h"
#include "inverter/link.h"
#include "sim/inverter_simulator.h"

// Every heap allocation of the process, the plug-in's included, goes through here.
namespace {
// Counts every malloc, calloc and realloc call; relaxed order is enough because only the total is
// read, before and after a timed loop.
std::atomic<long> g_allocations{0};
}
// glibc's own allocator entry points, so the overrides below can forward to them without calling
// themselves again.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
// Each override counts one call and forwards; free is not wrapped, so the counter holds
// allocations made, not live blocks.
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using tamrix::host::BlockInstance;
using tamrix::host::Plugin;

// The same serial goes into the request frame and into the simulator's options, so both sides
// agree on it.
constexpr std::uint32_t kSerial = 602574901;

// Loads the plug-in once, on first use, and keeps it for the whole run; a failed load prints the
// loader's error and ends the process.
const Plugin& Zolder() {
  static std::unique_ptr<Plugin> plugin = [] {
    std::string error;
    auto p = Plugin::Load(std::string(TAMRIX_PLUGIN_DIR) + "/Zolder.so", error);
    if (!p) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    return p;
  }();
  return *plugin;
}

// Writes the request frame bytes into user slots from 35 on, the loopback octets into 28 to 31,
// the port into 32 and the serial into 34.
void Configure(BlockInstance& block, int port) {
  const auto frame = tamrix::inverter::ComposeRequestFrame(kSerial);
  for (std::size_t i = 0; i < frame.size(); ++i) block.SetUser(35 + i, frame[i]);
  const int address[] = {127, 0, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) block.SetUser(28 + i, address[i]);
  block.SetUser(32, port);
  block.SetUser(34, kSerial);
  block.SetUser(54, 1000);
  block.SetUser(55, 1000);
  block.SetInput(1, 5.0L);
  block.SetText(2, "12");
  block.SetText(10, "Zolder oost");
}

void BM_IdleStep(benchmark::State& state) {
  BlockInstance block(Zolder());
  // Port 1 is never contacted here, since input 0 stays at 0 and no edge ever happens.
  Configure(block, 1);
  block.SimStart();
  block.SetInput(0, 0.0L);
  block.Step();  // the first step reads the settings
  // The baseline is taken after the first step, so allocations made while reading the settings
  // stay out of the figure.
  const long before = g_allocations.load();
  for (auto _ : state) block.Step();
  // For example, 3000 allocations counted over 1000 iterations reports 3 per step.
  state.counters["allocs_per_step"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleStep);

void BM_PollStep(benchmark::State& state) {
  tamrix::sim::InverterOptions options;
  options.serial = kSerial;
  tamrix::sim::InverterSimulator sim(options);
  if (!sim.Start()) state.SkipWithError("simulator did not start");
  BlockInstance block(Zolder());
  Configure(block, sim.port());
  block.SimStart();
  for (auto _ : state) {
    // The rising-edge step runs with the clock paused, so only the falling-edge step is timed.
    state.PauseTiming();
    block.SetInput(0, 5.0L);
    block.Step();
    block.SetInput(0, 0.0L);
    state.ResumeTiming();
    block.Step();  // the falling edge: connect, send, receive, decode, close
  }
  // Checked once, after the loop, on the text the last poll left behind.
  if (block.Text(12) != "23.4") state.SkipWithError("poll did not decode");
}
BENCHMARK(BM_PollStep)->Unit(benchmark::kMicrosecond);

void BM_BareExchange(benchmark::State& state) {
  tamrix::sim::InverterOptions options;
  options.serial = kSerial;
  tamrix::sim::InverterSimulator sim(options);
  if (!sim.Start()) state.SkipWithError("simulator did not start");
  const auto request = tamrix::sim::ComposeRequest(kSerial);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(sim.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    ::send(s, request.data(), request.size(), 0);
    std::uint8_t reply[300];
    std::size_t got = 0;
    // Reads until at least 99 bytes have come or the peer closes or fails; a chunk never exceeds
    // the space left in the 300-byte buffer.
    while (got < 99) {
      const ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    // Keeps the loop's result observable, so the exchange is not optimised away.
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
