// A smart meter on a P1 cable, for the serial tests: a pseudo-terminal whose
// slave side stands for the cable's device. It links LINK to the slave (as
// udev links /dev/serial/by-id/...), writes a telegram to the master side
// every period, and on exit (SIGTERM, or after --for-ms) closes the master
// and removes the link: the cable is unplugged. Bytes nobody takes are
// dropped, as on a serial line.
//   pty_meter LINK [--version 50|42|30|22] [--period-ms MS] [--for-ms MS]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/p1_telegram.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void Stop(int) {
  g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty_meter LINK [--version V] [--period-ms MS] [--for-ms MS]\n");
    return 2;
  }
  const std::string link = argv[1];
  tamrix::sim::P1Values values;
  long period_ms = 1000, for_ms = 60000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (opt == "--version")
      values.version = static_cast<int>(v);
    else if (opt == "--period-ms")
      period_ms = v;
    else if (opt == "--for-ms")
      for_ms = v;
  }
  int master = -1, slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::string temp = link + ".new";
  ::unlink(temp.c_str());
  if (::symlink(name, temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0) {
    std::perror("symlink");
    return 1;
  }
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  std::printf("%s\n", name);
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(for_ms);
  auto next = Clock::now();
  int count = 0;
  while (g_stop == 0 && Clock::now() < end) {
    if (Clock::now() >= next) {
      // Each telegram its own readings, so that readers can tell them apart.
      char e181[16];
      std::snprintf(e181, sizeof e181, "%06d.%03d", 4 + count / 1000, count % 1000);
      values.e181 = e181;
      const std::string t = tamrix::sim::BuildTelegram(values);
      if (::write(master, t.data(), t.size()) < 0) {
        // The line's buffer is full: nobody reads, the bytes are gone.
      }
      ++count;
      next += std::chrono::milliseconds(period_ms);
    }
    // The slave's echo (until a reader sets it raw) and anything sent back.
    char sink[4096];
    while (::read(master, sink, sizeof sink) > 0) {
    }
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  ::unlink(link.c_str());
  ::close(slave);
  ::close(master);
  return 0;
}
