// The web page's cost: a request for /metrics or /api/v1/blocks with three
// blocks' readings (an inverter, a second inverter, a meter), each a new
// connection over loopback as a scraper's or a script's; and the resident
// memory of this process before the server, with it idle, and with 20 pages
// open (each page holds an event stream, and a thread, while it is open).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/outputs/web/web.h"

namespace {

using namespace tamrix::host;

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& path, bool keep) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                              (keep ? "keep-alive" : "close") + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
}

// The whole answer of a request on a connection that closes after it.
std::size_t Get(int port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  Send(fd, path, false);
  std::size_t total = 0;
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    total += static_cast<std::size_t>(n);
  close(fd);
  return total;
}

struct Site {
  std::unique_ptr<WebServer> server;
  Site() {
    WebSpec spec;
    spec.port = 0;  // any free port
    std::vector<WebBlock> blocks;
    for (const auto& [name, plugin] : {std::pair{"roof", "Zolder"}, std::pair{"garage", "Loods"},
                                       std::pair{"meter", "Tesmora"}}) {
      blocks.push_back(WebBlock{name, plugin, Describe(plugin), {}});
    }
    std::string error;
    server = WebServer::Start(spec, blocks, std::nullopt, error);
    if (!server) throw std::runtime_error(error);
    for (const WebBlock& b : blocks) {
      StepView v;
      v.block = b.name;
      v.plugin = b.plugin;
      v.step = 1;
      for (const CatalogueValue& c : b.description->values) {
        ShownOutput o;
        o.name = std::string(c.pin);
        o.text = c.pin.starts_with("$");
        o.number = c.quantity != Quantity::kText;
        o.value = o.number ? "001234,567" : "NLDN202013212035";
        o.unit = c.unit;
        v.outputs.push_back(o);
      }
      server->Update(ReadingOf(b, v, true, "--", 0));
    }
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_Metrics(benchmark::State& state) {
  const int port = TheSite().server->port();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += Get(port, "/metrics");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Metrics)->UseRealTime();

void BM_ApiBlocks(benchmark::State& state) {
  const int port = TheSite().server->port();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += Get(port, "/api/v1/blocks");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ApiBlocks)->UseRealTime();

// RSS in KiB: before the server, with it serving nothing, with 20 pages open.
void BM_RssWith20Pages(benchmark::State& state) {
  for (auto _ : state) {
    const long idle = (TheSite(), RssKiB());
    std::vector<int> pages;
    for (int i = 0; i < 20; ++i) {
      const int fd = Connect(TheSite().server->port());
      Send(fd, "/events", true);
      char buffer[4096];
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) state.SkipWithError("no event stream");
      pages.push_back(fd);
    }
    const long open = RssKiB();
    state.counters["rss_idle_KiB"] = static_cast<double>(idle);
    state.counters["rss_20_pages_KiB"] = static_cast<double>(open);
    state.counters["per_page_KiB"] = static_cast<double>(open - idle) / 20;
    for (const int fd : pages) close(fd);
  }
}
BENCHMARK(BM_RssWith20Pages)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
