// What trimming a full spool costs: the time of the Append that rewrites a
// spool at its bound (96 MiB), and the peak resident memory it adds.
// Run (Linux only):
//   cmake --preset linux && cmake --build --preset linux --target tamrix_spool_bench
//   build/linux/bench/log/tamrix_spool_bench [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log/spool.h"

namespace {
using tamrix::log::Spool;

// Builds one tab-separated row with a fixed stamp and the counter `i` as its third field, so every
// row differs while its length grows only with the digits of `i`.
std::string Row(long i) {
  return "2026-01-01 00:00:00\t7\t" + std::to_string(i) + "\t21.5\t3.25\t312.4\t5.1\t1580\t231.7";
}

// Puts the row's Crc32 in front as eight lowercase hex digits and a space, and ends it with a
// newline; the fill below writes these lines straight into the spool's file instead of calling
// Append.
std::string Line(const std::string& row) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(tamrix::log::Crc32(row)));
  return crc + row + "\n";
}

// Reads VmHWM, the peak resident size in kB, from /proc/self/status; writing "5" to
// /proc/self/clear_refs first resets that peak to the current size, so a later read covers only
// what happened since. Returns -1 when no VmHWM line is found.
long PeakKb(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string dir =
      argc > 1 ? argv[1] : (fs::temp_directory_path() / "tamrix-spool-bench").string();
  // Starts from an empty folder, so an earlier run's spool does not change the sizes measured.
  fs::remove_all(dir);
  Spool spool(dir, "Zolder", "PV_2026");
  long next = 0;
  // The first Append creates the file, which the fill below needs for spool.path() and file_size.
  if (!spool.Append(Row(next++))) {
    std::fprintf(stderr, "cannot write the spool in %s\n", dir.c_str());
    return 1;
  }
  for (int round = 1; round <= 3; ++round) {
    {  // fill up to the bound, fast
      std::ofstream out(spool.path(), std::ios::binary | std::ios::app);
      std::uint64_t size = fs::file_size(spool.path());
      std::string chunk;
      // Stops while the next line plus a 200-byte margin still fits under kMaxBytes, so the file
      // sits just below its bound and the timed Appends below are the ones that reach it.
      for (std::string line = Line(Row(next)); size + line.size() + 200 <= Spool::kMaxBytes;
           line = Line(Row(++next))) {
        chunk += line;
        size += line.size();
        // Writes in chunks of at least 1 MiB (1 << 20 bytes) instead of one write per line.
        if (chunk.size() >= (1u << 20)) {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          chunk.clear();
        }
      }
      // Writes the last partial chunk; closing the block closes the stream, so every byte is on
      // disk before file_size reads it below.
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    const std::uint64_t before_bytes = fs::file_size(spool.path());
    // Resets the peak here, so peak_kb - before_kb is what the trim added.
    const long before_kb = PeakKb(true);
    const auto start = std::chrono::steady_clock::now();
    // The loop below stops when a trim makes the file smaller than before_bytes, or when an Append
    // fails.
    bool ok = true;
    // Appends until one rewrites the file.
    while (ok && fs::file_size(spool.path()) >= before_bytes) ok = spool.Append(Row(next++));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak_kb = PeakKb(false);
    std::printf(
        "round %d: spool %.1f MiB -> %.1f MiB, %llu rows dropped, trim %.0f ms, peak RSS %ld kB "
        "(+%ld kB during the trim)%s\n",
        round, static_cast<double>(before_bytes) / (1 << 20),
        static_cast<double>(fs::file_size(spool.path())) / (1 << 20),
        static_cast<unsigned long long>(spool.dropped()), ms, peak_kb, peak_kb - before_kb,
        ok ? "" : " FAILED");
    // A failed round ends the run with status 1 and leaves the folder in place.
    if (!ok) return 1;
  }
  fs::remove_all(dir);
  return 0;
}
