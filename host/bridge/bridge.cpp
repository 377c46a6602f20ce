/*
 * Serves a serial device's bytes to TCP clients from one background thread. Start binds the
 * listener, picks the first mode and starts Loop; after that only Loop touches State. Each pass of
 * Loop does the following in order: it opens the device again when due, reads one chunk and marks
 * telegram starts with TelegramEdges, and appends the chunk to each started client's pending text.
 * It then switches the auto mode after a silent window, accepts new clients with a replay of the
 * last telegram, and sends pending text without waiting. Other threads see only the atomics and
 * the event list under events_mutex_.
 */
#include "host/bridge/bridge.h"

#include <algorithm>

#include "core/platform/tcp_listener.h"
#include "host/bridge/serial_port.h"
#include "host/bridge/telegram_edges.h"

namespace tamrix::host::bridge {

namespace server = platform::server;
using Clock = std::chrono::steady_clock;

namespace {

// How long one pass waits for the device's bytes (or, without a device, for
// a client): the most a new client waits to be taken, and a slow client for
// its next try.
constexpr int kTickMs = 50;
// Note drops the oldest event once this many are queued, so an owner that never calls TakeEvents
// keeps at most 64.
constexpr std::size_t kMaxEvents = 64;

struct Client {
  server::Handle socket = server::kNoSocket;
  std::string pending;   // not taken by the client yet
  // A client stays unstarted until a chunk holds a telegram start, so it never gets a telegram's
  // tail. A replayed telegram leaves this false, so the live stream then resumes at the next
  // start.
  bool started = false;  // at a telegram's start
};

}  // namespace

// Owned by the loop thread once Start has launched it; ~State closes every socket, and the serial
// port closes with its unique_ptr.
struct Bridge::State {
  BridgeOptions options;
  server::Handle listener = server::kNoSocket;
  std::string where;  // "127.0.0.1:PORT"
  std::vector<Client> clients;
  std::unique_ptr<SerialPort> serial;
  SerialMode mode;
  // Never reset in this code, so after the first telegram, auto switching stops for good, even
  // across reopens.
  bool mode_proven = false;  // telegrams came in `mode`
  int auto_switches = 0;     // said so; after one round they go on silently
  std::string last_failure;
  bool was_open = false;
  // Zero, so the first pass tries to open the device at once.
  Clock::time_point next_open{};
  Clock::time_point mode_since{};
  Clock::time_point last_telegram_at{};
  TelegramEdges edges;

  ~State() {
    for (Client& c : clients) server::Close(c.socket);
    if (listener != server::kNoSocket) server::Close(listener);
  }
};

bool ParseIpv4(const std::string& text, std::uint8_t out[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    int value = 0, digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return at == text.size();
}

// Only a failed Listen fails Start. The device is opened later by Loop, so a missing cable still
// gives a running bridge.
std::unique_ptr<Bridge> Bridge::Start(const BridgeOptions& options, std::string& error) {
  auto state = std::make_unique<State>();
  state->options = options;
  const server::Listening l = server::Listen(options.listen, options.port);
  if (l.socket == server::kNoSocket) {
    error = l.failure;
    return nullptr;
  }
  state->listener = l.socket;
  // Uses the bound port from Listen, which differs from options.port when that is 0.
  state->where = std::to_string(options.listen[0]) + "." + std::to_string(options.listen[1]) + "." +
                 std::to_string(options.listen[2]) + "." + std::to_string(options.listen[3]) + ":" +
                 std::to_string(l.port);
  state->mode = options.mode.automatic ? FirstAutoMode(options.dsmr45_first) : options.mode.fixed;
  // Plain new, because the constructor is private.
  std::unique_ptr<Bridge> b(new Bridge(std::move(state)));
  b->port_ = l.port;
  // The raw pointer stays valid because ~Bridge joins the thread before any member goes; port_ is
  // set before the thread starts.
  b->thread_ = std::thread([raw = b.get()] { raw->Loop(); });
  return b;
}

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  // Loop checks stop_ once per pass, so the join waits at most for the current pass to end.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<BridgeEvent> Bridge::TakeEvents() {
  const std::lock_guard lock(events_mutex_);
  std::vector<BridgeEvent> taken;
  taken.swap(events_);
  return taken;
}

void Bridge::Note(bool warning, std::string text) {
  const std::lock_guard lock(events_mutex_);
  if (events_.size() >= kMaxEvents) events_.erase(events_.begin());
  events_.push_back(BridgeEvent{warning, std::move(text)});
}

// Every signal is blocked in this thread first, so stop requests reach the runner's thread.
void Bridge::Loop() {
  QuietThread();
  State& s = *state_;
  const std::string& device = s.options.device;
  const std::string again = ": opening it again every " + std::to_string(kReopenMs / 1000) + " s";
  std::vector<std::uint8_t> chunk(4096);
  std::vector<std::size_t> starts;
  // Erases by index; both client loops run backwards, so erasing entry i leaves entries below i
  // where they were.
  const auto drop = [&](std::size_t i) {
    server::Close(s.clients[i].socket);
    s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_) {
    const auto now = Clock::now();
    if (!s.serial && now >= s.next_open) {
      std::string failure;
      s.serial = SerialPort::Open(device, s.mode, failure);
      if (s.serial) {
        // Clears partial telegram state, so bytes from before a reopen never join bytes after it.
        s.edges.Reset();
        s.mode_since = now;
        s.last_failure.clear();
        Note(false, "serial device " + device + (s.was_open ? " is back" : " open") + ", " +
                        s.mode.Name() + ", served on " + s.where);
        s.was_open = true;
      } else {
        s.next_open = now + std::chrono::milliseconds(kReopenMs);
        // A failure is noted only when its text changes. The very first failure is noted only if
        // report_first_failure is set or the device was open before. For example, a cable missing
        // at the start with report_first_failure false stays silent until it appears.
        if (failure != s.last_failure &&
            (s.was_open || s.options.report_first_failure || !s.last_failure.empty()))
          Note(true, "serial device " + device + ": " + failure + again);
        s.last_failure = failure;
      }
      open_ = s.serial != nullptr;
    }

    // The device's bytes, to every client.
    if (s.serial) {
      // Waits up to kTickMs, which paces the whole loop while a device is open.
      const SerialRead r = s.serial->Read(chunk.data(), chunk.size(), kTickMs);
      if (r.status == SerialStatus::kGone) {
        s.serial.reset();
        open_ = false;
        s.edges.Reset();
        s.next_open = Clock::now() + std::chrono::milliseconds(kReopenMs);
        // Keeps the hang-up text, so an identical failure on the next open try is not noted again.
        s.last_failure = r.failure;
        Note(true, "serial device " + device + " gone (" + r.failure + ")" + again);
      } else if (r.status == SerialStatus::kData) {
        const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), r.bytes);
        starts.clear();
        // A positive result from Feed marks a whole telegram having ended in this chunk, and
        // `starts` gets the offsets of telegram starts within `bytes`.
        if (s.edges.Feed(bytes, starts) > 0) {
          s.last_telegram_at = Clock::now();
          if (!s.mode_proven && s.options.mode.automatic)
            Note(false, "serial device " + device + ": telegrams in " + s.mode.Name());
          s.mode_proven = true;
        }
        for (std::size_t i = s.clients.size(); i-- > 0;) {
          Client& c = s.clients[i];
          std::string_view part = bytes;
          if (!c.started) {
            if (starts.empty()) continue;
            // From the first start in this chunk on, the client gets every byte, including any
            // later starts.
            part = bytes.substr(starts.front());
            c.started = true;
          }
          // Over kClientBufferBytes the client is dropped rather than waited for, so one slow
          // reader cannot hold back the others.
          if (c.pending.size() + part.size() > kClientBufferBytes) {
            Note(true, "a client of " + device + " did not read: dropped");
            drop(i);
            continue;
          }
          c.pending.append(part);
        }
      }
    } else {
      // Without a device, waiting on the listener keeps the loop from spinning and still accepts a
      // new client within a tick.
      server::WaitReadable(s.listener, platform::Deadline::In(kTickMs));
    }

    // Auto: a mode that has brought no telegram gives way to the other.
    if (s.serial && s.options.mode.automatic && !s.mode_proven &&
        Clock::now() - s.mode_since >= std::chrono::milliseconds(kAutoWindowMs)) {
      const SerialMode next = OtherAutoMode(s.mode);
      // Post-increment, so only the first two switches (counts 0 and 1) are noted.
      if (s.auto_switches++ < 2) {
        Note(false, "serial device " + device + ": no telegram within " +
                        std::to_string(kAutoWindowMs / 1000) + " s in " + s.mode.Name() +
                        ": trying " + next.Name());
      }
      std::string failure;
      if (s.serial->SetMode(next, failure)) {
        s.mode = next;
        s.edges.Reset();
      }
      // Reset even when SetMode failed, so the next try waits a full window.
      s.mode_since = Clock::now();
    }

    // New clients: the last whole telegram at once, when it is fresh.
    for (server::Handle h; (h = server::AcceptPending(s.listener)) != server::kNoSocket;) {
      // Connections beyond kMaxClients are accepted only to be closed at once.
      if (s.clients.size() >= static_cast<std::size_t>(kMaxClients)) {
        server::Close(h);
        continue;
      }
      Client c;
      c.socket = h;
      // The replay is given only while the device is open and the last telegram ended less than
      // kReplayMs ago.
      if (s.serial && !s.edges.last().empty() &&
          Clock::now() - s.last_telegram_at < std::chrono::milliseconds(kReplayMs))
        c.pending = s.edges.last();
      s.clients.push_back(std::move(c));
    }

    // Each client: what it sends is read and dropped (a close shows so);
    // what waits for it goes as far as it takes it.
    for (std::size_t i = s.clients.size(); i-- > 0;) {
      Client& c = s.clients[i];
      std::uint8_t sink[512];
      // Incoming bytes are discarded; the read is there so that a closed or failed connection
      // shows up.
      const platform::IoResult in = server::RecvSome(c.socket, sink, sizeof sink);
      bool gone =
          in.status == platform::IoStatus::kClosed || in.status == platform::IoStatus::kError;
      while (!gone && !c.pending.empty()) {
        const platform::IoResult out = server::SendSome(
            c.socket, reinterpret_cast<const std::uint8_t*>(c.pending.data()), c.pending.size());
        // A partial send erases only what moved. kWouldBlock keeps the rest for the next pass, and
        // any other status drops the client.
        if (out.status == platform::IoStatus::kMoved) {
          c.pending.erase(0, out.bytes);
        } else {
          gone = out.status != platform::IoStatus::kWouldBlock;
          break;
        }
      }
      if (gone) drop(i);
    }
    // Published after each pass for clients().
    clients_ = s.clients.size();
  }
}

}  // namespace tamrix::host::bridge
