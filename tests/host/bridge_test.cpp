// The serial bridge of tamrix-host: modes as line settings, telegram edges,
// and the bridge itself on a pseudo-terminal that stands for a P1 cable
// (written on its master side, the bridge reading its slave through a link,
// as /dev/serial/by-id/ links a USB adapter), with real TCP clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host/bridge/bridge.h"
#include "host/bridge/posix_line.h"
#include "host/bridge/serial_mode.h"
#include "host/bridge/telegram_edges.h"
#include "sim/p1_telegram.h"

namespace tamrix::host::bridge {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SerialMode, ParsesWhatADiagramMayGive) {
  struct Case {
    const char* text;
    bool ok;
    bool automatic;
    SerialMode mode;
  };
  const Case cases[] = {
      {"auto", true, true, {}},
      {"115200 8N1", true, false, kDsmr45Mode},
      {"9600 7E1", true, false, kDsmr22Mode},
      {"19200 8O2", true, false, {19200, 8, 'O', 2}},
      {"9600 7e1", false, false, {}},
      {"9601 8N1", false, false, {}},
      {"115200", false, false, {}},
      {"115200 9N1", false, false, {}},
      {"115200 8N3", false, false, {}},
      {" 9600 7E1", false, false, {}},
      {"", false, false, {}},
  };
  for (const Case& c : cases) {
    const auto got = ParseModeChoice(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got->automatic, c.automatic) << c.text;
    if (!c.automatic) {
      EXPECT_EQ(got->fixed, c.mode) << c.text;
    }
  }
  EXPECT_EQ(kDsmr22Mode.Name(), "9600 7E1");
  EXPECT_EQ(FirstAutoMode(true), kDsmr45Mode);
  EXPECT_EQ(FirstAutoMode(false), kDsmr22Mode);
  EXPECT_EQ(OtherAutoMode(kDsmr22Mode), kDsmr45Mode);
}

// A pseudo-terminal always reports 8 bits without parity: the mapping is
// checked on its own.
TEST(SerialMode, MapsToRawTermiosSettings) {
  struct Case {
    SerialMode mode;
    speed_t speed;
    tcflag_t size;
    bool parity;
  };
  const Case cases[] = {{kDsmr22Mode, B9600, CS7, true}, {kDsmr45Mode, B115200, CS8, false}};
  for (const Case& c : cases) {
    termios t{};
    // A terminal as a user's shell leaves it: cooked, echo, CR to NL.
    t.c_iflag = ICRNL | IXON | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS8 | PARODD | CSTOPB | CRTSCTS;
    ASSERT_TRUE(SetLine(t, c.mode)) << c.mode.Name();
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.mode.Name();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.mode.Name();
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.mode.Name();
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity) << c.mode.Name();
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CRTSCTS), 0u) << c.mode.Name();
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL) << c.mode.Name();
    // CR LF arrive as sent: the CRC covers them.
    EXPECT_EQ(t.c_iflag & (ICRNL | IGNCR | INLCR | ISTRIP | IXON), 0u) << c.mode.Name();
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.mode.Name();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.mode.Name();
  }
  termios t{};
  EXPECT_FALSE(SetLine(t, SerialMode{12345, 8, 'N', 1}));
}

TEST(TelegramEdges, FindsStartsAndEndsAcrossChunks) {
  const std::string a = "/ISK5\\2M550T\r\n\r\n1-0:1.8.1(000004.426*kWh)\r\n!1A2B\r\n";
  const std::string b = "/ISK5\\2M550T\r\n\r\n1-0:1.8.1(000004.427*kWh)\r\n!3C4D\r\n";
  const std::string stream = "8.2(0001.0*kWh)\r\n!FFFF\r\n" + a + b;
  TelegramEdges edges;
  std::vector<std::size_t> starts;
  int ended = 0;
  // In pieces of 7 bytes: no edge depends on where a read ends.
  std::vector<std::size_t> all;
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    starts.clear();
    ended += edges.Feed(std::string_view(stream).substr(at, 7), starts);
    for (std::size_t s : starts) all.push_back(at + s);
  }
  const std::size_t first = stream.find(a);
  EXPECT_EQ(all, (std::vector<std::size_t>{first, first + a.size()}));
  EXPECT_EQ(ended, 2);  // the tail before the first header is none
  EXPECT_EQ(edges.last(), b);
  // A "/" inside a line starts nothing.
  edges.Reset();
  starts.clear();
  edges.Feed("0-0:96.13.0(a/b)\r\n", starts);
  EXPECT_TRUE(starts.empty());
}

// A P1 cable: a pseudo-terminal behind a link.
class Cable {
 public:
  explicit Cable(std::string link) : link_(std::move(link)) { Plug(); }
  ~Cable() { Unplug(); }
  void Plug() {
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(name, link_);
  }
  void Unplug() {
    if (master_ < 0) return;
    ::close(slave_);
    ::close(master_);
    master_ = slave_ = -1;
  }
  void Write(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  // The line as the bridge set it (what a pty keeps of it).
  termios Line() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  speed_t Speed() const {
    const termios t = Line();
    return cfgetispeed(&t);
  }

 private:
  std::string link_;
  int master_ = -1, slave_ = -1;
};

// A TCP client of the bridge; `receive_buffer` small for one that lags.
class Client {
 public:
  Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Reads until `want` bytes came, the peer closed, or 20 s went by.
  std::string Read(std::size_t want, bool* closed = nullptr) {
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (got.size() < want && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Waits (at most 20 s) for `done`; false when it never came.
template <class F>
bool WaitFor(F done) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Telegram(int n) {
  sim::P1Values v;
  v.e181 = "00000" + std::to_string(n % 10) + ".426";
  return sim::BuildTelegram(v);
}

std::string Events(Bridge& b) {
  std::string all;
  for (const BridgeEvent& e : b.TakeEvents()) all += (e.warning ? "W " : "I ") + e.text + "\n";
  return all;
}

std::string LinkPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("tamrix-bridge-test-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

TEST(Bridge, EveryClientGetsEveryByteAndALaggardIsDropped) {
  const std::string link = LinkPath("fanout");
  Cable cable(link);
  BridgeOptions o;
  o.device = link;
  o.mode = ModeChoice{false, kDsmr45Mode};
  std::string error;
  const auto bridge = Bridge::Start(o, error);
  ASSERT_TRUE(bridge) << error;
  ASSERT_TRUE(WaitFor([&] { return bridge->open(); }));
  EXPECT_EQ(cable.Speed(), B115200);
  EXPECT_EQ(cable.Line().c_lflag & (ICANON | ECHO), 0u);

  Client reader(bridge->port());
  Client laggard(bridge->port(), 4096);
  ASSERT_TRUE(reader.connected() && laggard.connected());
  ASSERT_TRUE(WaitFor([&] { return bridge->clients() == 2; }));

  // Far more than a client's buffer and the kernel's socket buffers, read by one
  // client only.
  std::string sent;
  for (int i = 0; sent.size() < 256 * kClientBufferBytes; ++i) sent += Telegram(i);
  std::string got;
  std::thread read([&] { got = reader.Read(sent.size()); });
  cable.Write(sent);
  read.join();
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  bool closed = false;
  const std::string lagged = laggard.Read(sent.size(), &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(lagged.size(), sent.size());
  EXPECT_EQ(sent.compare(0, lagged.size(), lagged), 0) << "what it got is the stream's start";
  EXPECT_TRUE(WaitFor([&] { return bridge->clients() == 1; }));
  EXPECT_NE(Events(*bridge).find("did not read: dropped"), std::string::npos);
}

TEST(Bridge, NewClientsStartAtATelegramAndTheDeviceComesBack) {
  const std::string link = LinkPath("replug");
  Cable cable(link);
  BridgeOptions o;
  o.device = link;
  o.mode = ModeChoice{false, kDsmr45Mode};
  std::string error;
  const auto bridge = Bridge::Start(o, error);
  ASSERT_TRUE(bridge) << error;
  ASSERT_TRUE(WaitFor([&] { return bridge->open(); }));
  Client early(bridge->port());
  ASSERT_TRUE(WaitFor([&] { return bridge->clients() == 1; }));
  const std::string first = Telegram(1), second = Telegram(2);
  cable.Write(first);
  ASSERT_EQ(early.Read(first.size()), first);

  // Joining in the middle of a telegram: the last whole one at once, then
  // the stream from the next telegram's start.
  cable.Write(second.substr(0, 40));
  ASSERT_EQ(early.Read(40), second.substr(0, 40));
  Client late(bridge->port());
  EXPECT_EQ(late.Read(first.size()), first);
  ASSERT_TRUE(WaitFor([&] { return bridge->clients() == 2; }));
  cable.Write(second.substr(40));
  const std::string third = Telegram(3);
  cable.Write(third);
  EXPECT_EQ(early.Read(second.size() - 40 + third.size()), second.substr(40) + third);
  EXPECT_EQ(late.Read(third.size()), third);

  // Unplugged: the clients stay; plugged in again behind the same name, the
  // bytes flow again.
  cable.Unplug();
  ASSERT_TRUE(WaitFor([&] { return !bridge->open(); }));
  std::filesystem::remove(link);
  cable.Plug();
  ASSERT_TRUE(WaitFor([&] { return bridge->open(); }));
  const std::string fourth = Telegram(4);
  cable.Write(fourth);
  EXPECT_EQ(early.Read(fourth.size()), fourth);
  EXPECT_EQ(late.Read(fourth.size()), fourth);
  const std::string events = Events(*bridge);
  EXPECT_NE(events.find("W serial device " + link + " gone (hang-up): opening it again every 3 s"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("I serial device " + link + " is back, 115200 8N1"), std::string::npos)
      << events;
}

// Auto with the DSMR 4/5 box off begins with 9600 7E1; no telegram there, and
// it tries 115200 8N1, where the telegrams come, and stays.
TEST(Bridge, AutoFallsBackToTheOtherMode) {
  const std::string link = LinkPath("auto");
  Cable cable(link);
  BridgeOptions o;
  o.device = link;
  o.dsmr45_first = false;
  std::string error;
  const auto bridge = Bridge::Start(o, error);
  ASSERT_TRUE(bridge) << error;
  ASSERT_TRUE(WaitFor([&] { return bridge->open(); }));
  EXPECT_EQ(cable.Speed(), B9600);
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (cable.Speed() == B9600 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cable.Speed(), B115200);
  Client c(bridge->port());
  ASSERT_TRUE(WaitFor([&] { return bridge->clients() == 1; }));
  const std::string t = Telegram(5);
  cable.Write(t);
  EXPECT_EQ(c.Read(t.size()), t);
  ASSERT_TRUE(WaitFor(
      [&] { return Events(*bridge).find("telegrams in 115200 8N1") != std::string::npos; }));
}

}  // namespace
}  // namespace tamrix::host::bridge
