// Runs a fuzz target over every file of its corpora (folders), so the seeds are checked
// in every build, also where there is no libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  int files = 0;
  for (int a = 1; a < argc; ++a) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[a], ec)) {
      if (!entry.is_regular_file()) continue;
      std::FILE* f = std::fopen(entry.path().string().c_str(), "rb");
      if (f == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", entry.path().string().c_str());
        return 1;
      }
      std::vector<std::uint8_t> bytes;
      std::uint8_t chunk[4096];
      std::size_t n = 0;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
      std::fclose(f);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[a], ec.message().c_str());
      return 1;
    }
  }
  std::printf("%d inputs replayed\n", files);
  // An empty corpus checks nothing.
  return files > 0 ? 0 : 1;
}
