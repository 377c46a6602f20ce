// Decoding cost of one DSMR 5 telegram, and the cost of a whole reading.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/platform/tcp_client.h"
#include "meter/block.h"
#include "meter/telegram.h"
#include "sim/p1_bridge_simulator.h"
#include "tests/meter/p1_fixture.h"

namespace {
// Counted by the replaced operator new below; relaxed order is enough because only the totals are
// read.
std::atomic<long> g_allocations{0};
}  // namespace

// Every heap allocation of the program is counted, so a benchmark can report its own.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so at least one byte is asked for, and a null result then always
  // means failure, which is thrown as std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free, pairing with the std::malloc in operator new.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace tamrix;

// Allocations per decode come from the difference of the global counter around each call, summed
// over all iterations.
void BM_DecodeDsmr50(benchmark::State& state) {
  const std::string text = meter::testing::UpToEndMark(meter::testing::ReadP1Fixture("dsmr50.txt"));
  long allocations = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    meter::DecodedTelegram d = meter::DecodeTelegram(text);
    benchmark::DoNotOptimize(d);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  // Iterations times the telegram's length, so the report shows a byte rate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // Total allocations over iterations: for example 3000 allocations in 1000 iterations show 3.
  state.counters["allocs/telegram"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeDsmr50);

// The same telegram with the DSMR 4/5 switch on: CRC checked, M-Bus gas read.
void BM_DecodeDsmr50Dsmr45(benchmark::State& state) {
  // Cut with UpToCrc, not UpToEndMark, because this decode checks the CRC.
  const std::string text = meter::testing::UpToCrc(meter::testing::ReadP1Fixture("dsmr50.txt"));
  long allocations = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    meter::DecodedTelegram d = meter::DecodeTelegram(text, {.dsmr45 = true});
    benchmark::DoNotOptimize(d);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["allocs/telegram"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeDsmr50Dsmr45);

// The CRC of the same telegram alone: the switch's main cost.
void BM_TelegramCrc(benchmark::State& state) {
  const std::string text = meter::testing::UpToEndMark(meter::testing::ReadP1Fixture("dsmr50.txt"));
  // DoNotOptimize on the result keeps the compiler from dropping the computation.
  for (auto _ : state) benchmark::DoNotOptimize(meter::TelegramCrc(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TelegramCrc);

// Function-local statics build and start one simulator on the first call; every network benchmark
// then shares it and its port. If it cannot start, the run aborts, since none of those benchmarks
// could run.
sim::P1BridgeSimulator& Bridge() {
  static sim::P1BridgeSimulator bridge([] {
    sim::P1Options o;
    o.telegram = meter::testing::ReadP1Fixture("dsmr50.txt");
    o.period_ms = 1000;
    return o;
  }());
  static const bool started = static_cast<bool>(bridge.Start());
  if (!started) std::abort();
  return bridge;
}

// Connect, receive up to "!", close: the socket work of a reading and nothing else.
void BM_BareExchange(benchmark::State& state) {
  const std::string port = std::to_string(Bridge().port());
  std::array<std::uint8_t, 16384> buffer{};
  for (auto _ : state) {
    // A new client in each iteration keeps connect and close inside the measured time.
    platform::TcpClient client;
    if (const auto c = client.Connect("127.0.0.1", port, 1000); !c.connected()) {
      state.SkipWithError(c.failure);
    }
    std::size_t size = 0;
    for (;;) {
      // Receives into the rest of the buffer; size counts only the chunks before the one that
      // holds '!'.
      const auto r = client.Receive(buffer.data() + size, buffer.size() - size, 1000);
      if (r.status != platform::RecvStatus::kData) {
        state.SkipWithError(client.last_error());
        break;
      }
      // Searches only the bytes just received.
      if (std::memchr(buffer.data() + size, '!', r.bytes) != nullptr) break;
      size += r.bytes;
    }
    client.Close();
  }
}
// Real time is used because most of each iteration is spent waiting on the socket, which CPU time
// would not count.
BENCHMARK(BM_BareExchange)->UseRealTime();

// The block's whole reading: connect, receive, close, decode, write the outputs.
void BM_WholeReading(benchmark::State& state) {
  // Room for 33 outputs and 101 user elements of kExtendedSize bytes each, plus 33 text slots
  // reached through a char* array, the form TextSlots takes.
  std::vector<std::uint8_t> outputs(33 * block::kExtendedSize, 0);
  std::vector<std::uint8_t> user(101 * block::kExtendedSize, 0);
  std::vector<std::array<char, block::kTextCapacity>> texts(33);
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  block::ValueArray out(outputs.data()), usr(user.data());
  block::TextSlots slots(pointers.data());
  usr.Set(meter::kElemIp1, 127);
  usr.Set(meter::kElemIp4, 1);
  usr.Set(meter::kElemPort, Bridge().port());
  for (auto _ : state) {
    meter::TakeReading(out, usr, slots);
    // A nonzero error or timeout output stops the benchmark with the error slot's message.
    if (out.Get(meter::kOutError) != 0.0L || out.Get(meter::kOutTimeout) != 0.0L) {
      state.SkipWithError(std::string(slots.Read(meter::kSlotError)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_WholeReading)->UseRealTime();

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
