// The MQTT connection through libmosquitto, on a thread of its own. The
// blocks' steps only put readings in a bounded queue; this thread connects,
// announces, publishes, and after a loss waits (1 s, doubling up to 60 s) and
// connects again.
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "host/outputs/mqtt.h"

namespace tamrix::host {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueLimit = 512;  // messages; more than a few readings of every block
constexpr int kKeepAliveSeconds = 30;
constexpr auto kMaxBackoff = 60s;
constexpr auto kConnAckWait = 10s;
constexpr auto kOfflineWait = 2s;
constexpr auto kStopWait = 5s;

using Clock = std::chrono::steady_clock;

// A block's availability: what its readings say, and what the broker was told.
struct Presence {
  std::string topic;
  Clock::duration silence{};  // without a good reading this long, it is offline
  Clock::time_point deadline{};
  int failed = 0;      // readings failed in a row
  std::string wanted;  // "online", "offline", or "" before anything is known
  std::string told;    // what this connection published; "" for nothing yet
};

// What the thread and the publisher share; the thread keeps it alive for as
// long as it runs, so a publisher that cannot wait for a hanging connect can go.
struct Shared {
  MqttSpec spec;
  std::vector<MqttMessage> discovery;
  std::map<std::string, Presence> presence;  // by block name
  mosquitto* mosq = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool finished = false;
  // Until the first connect has gone one way or the other, readings wait in
  // the queue; once it failed, those of a broker away are dropped.
  bool down = false;
  std::deque<MqttMessage> queue;
  std::string state = "connecting";
  std::vector<MqttEvent> events;

  // The thread's own, set by libmosquitto's callbacks.
  int connack = -1;
  int offline_mid = -1;
  bool offline_done = false;
  std::string last_error;  // the library's last error line (OpenSSL's reason)

  ~Shared() {
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  bool Stopping() {
    const std::lock_guard lock(mu);
    return stop;
  }
  void SetState(const std::string& s) {
    const std::lock_guard lock(mu);
    if (s == state) return;
    state = s;
    events.push_back(MqttEvent{MqttEvent::kState, s});
  }
  // A connect that failed, or (`lost`) a connection that went.
  void Failed(const std::string& cause, bool lost = false) {
    {
      const std::lock_guard lock(mu);
      down = true;
      queue.clear();  // readings made while away are not replayed
      events.push_back(MqttEvent{lost ? MqttEvent::kLost : MqttEvent::kConnectFailed,
                                 BrokerAddress(spec) + ": " + cause});
    }
    SetState("down: " + cause);
  }
  // Waits `d` unless asked to stop; false when asked.
  bool Pause(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [this] { return stop; });
  }
  // The availability messages due now: a block silent past its deadline goes
  // offline; each change (all of them after a connect) is published once.
  std::vector<MqttMessage> PresenceDue() {
    const std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::vector<MqttMessage> due;
    for (auto& [block, p] : presence) {
      if (now >= p.deadline) p.wanted = "offline";
      if (p.wanted.empty() || p.wanted == p.told) continue;
      p.told = p.wanted;
      due.push_back(MqttMessage{p.topic, p.wanted, true});
    }
    return due;
  }
  void ForgetTold() {
    const std::lock_guard lock(mu);
    for (auto& [block, p] : presence) p.told.clear();
  }
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Why a connect failed, as a user reads it.
std::string ConnectCause(int rc, int error, const std::string& last_error) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      if (error == ECONNREFUSED) return "refused: nothing listens on the port";
      return Lower(std::strerror(error));
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "TLS: " + (last_error.empty() ? std::string("handshake failed") : last_error);
    case MOSQ_ERR_EAI:
      return "host name not found";
    case MOSQ_ERR_CONN_REFUSED:
      return "refused";
    default:
      return Lower(mosquitto_strerror(rc));
  }
}

std::string ConnAckCause(int rc) {
  // MQTT 3.1.1: 4 bad user name or password, 5 not authorised.
  if (rc == 4 || rc == 5) return std::string("bad credentials: ") + mosquitto_connack_string(rc);
  return std::string("refused by the broker: ") + mosquitto_connack_string(rc);
}

// Publishes and runs the network until `done` or the time is up; false on a
// lost connection, with `error` the errno of the failed loop (read before
// anything else can change it).
template <class Done>
bool LoopUntil(Shared& s, Done done, std::chrono::steady_clock::duration limit, int& rc,
               int& error) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    errno = 0;
    rc = mosquitto_loop(s.mosq, 100, 1);
    error = errno;
    if (rc != MOSQ_ERR_SUCCESS) return false;
  }
  return true;
}

void Session(Shared& s) {
  auto backoff = std::chrono::steady_clock::duration(1s);
  const std::string status = StatusTopic(s.spec);
  while (!s.Stopping()) {
    s.connack = -1;
    s.last_error.clear();
    errno = 0;
    int rc = mosquitto_connect(s.mosq, s.spec.host.c_str(), s.spec.port, kKeepAliveSeconds);
    int error = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
      if (!LoopUntil(
              s, [&] { return s.connack >= 0 || s.Stopping(); }, kConnAckWait, rc, error)) {
        s.Failed(s.connack > 0 ? ConnAckCause(s.connack) : ConnectCause(rc, error, s.last_error));
      } else if (s.connack > 0) {
        s.Failed(ConnAckCause(s.connack));
      } else if (s.connack < 0 && !s.Stopping()) {
        s.Failed("no answer from the broker");
      }
    } else {
      s.Failed(ConnectCause(rc, error, s.last_error));
    }
    if (s.connack != 0) {
      mosquitto_disconnect(s.mosq);
      if (!s.Pause(backoff)) break;
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }

    // Connected: the configs, then online, then the readings as they come.
    for (const MqttMessage& m : s.discovery) {
      mosquitto_publish(s.mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                        m.payload.data(), 1, m.retain);
    }
    mosquitto_publish(s.mosq, nullptr, status.c_str(), 6, "online", 1, true);
    {
      const std::lock_guard lock(s.mu);
      s.down = false;
    }
    s.ForgetTold();
    s.SetState("ok");
    backoff = 1s;
    bool lost = false;
    for (;;) {
      // What is queued when the stop comes still goes out, before "offline".
      const bool stopping = s.Stopping();
      for (const MqttMessage& m : s.PresenceDue()) {
        mosquitto_publish(s.mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), 1, m.retain);
      }
      std::deque<MqttMessage> batch;
      {
        const std::lock_guard lock(s.mu);
        batch.swap(s.queue);
      }
      // Retained, so that Home Assistant shows the last values as soon as it starts.
      for (const MqttMessage& m : batch) {
        mosquitto_publish(s.mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), 0, m.retain);
      }
      if (stopping) break;
      errno = 0;
      rc = mosquitto_loop(s.mosq, 100, 1);
      error = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        s.Failed(rc == MOSQ_ERR_CONN_LOST
                     ? std::string("connection lost")
                     : "connection lost: " + ConnectCause(rc, error, s.last_error),
                 true);
        lost = true;
        break;
      }
    }
    if (lost) {
      if (!s.Pause(backoff)) break;
      continue;
    }
    // A clean stop: offline, retained, before the goodbye (the will is only
    // for a connection that dies).
    s.offline_done = false;
    mosquitto_publish(s.mosq, &s.offline_mid, status.c_str(), 7, "offline", 1, true);
    LoopUntil(
        s, [&] { return s.offline_done; }, kOfflineWait, rc, error);
    mosquitto_disconnect(s.mosq);
    mosquitto_loop(s.mosq, 100, 1);
  }
}

// A thread started while this lives takes no signal: Ctrl-C and SIGTERM go to
// the runner's thread, and a write to a closed socket fails instead of ending
// the process.
struct SignalsBlocked {
  sigset_t saved;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

class PosixPublisher final : public MqttPublisher {
 public:
  explicit PosixPublisher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    const SignalsBlocked blocked;
    thread_ = std::thread([s = shared_] {
      try {
        Session(*s);
      } catch (...) {  // out of memory: the broker is given up, the blocks go on
      }
      const std::lock_guard lock(s->mu);
      s->finished = true;
      s->cv.notify_all();
    });
  }
  ~PosixPublisher() override {
    std::unique_lock lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.notify_all();
    // A connect to a host that does not answer can take minutes; the thread
    // then finishes on its own with the shared state it holds.
    const bool finished = shared_->cv.wait_for(lock, kStopWait, [&] { return shared_->finished; });
    lock.unlock();
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void Publish(const std::string& block,
               std::vector<std::pair<std::string, std::string>> values) override {
    const std::lock_guard lock(shared_->mu);
    if (const auto p = shared_->presence.find(block); p != shared_->presence.end()) {
      p->second.failed = 0;
      p->second.wanted = "online";
      p->second.deadline = Clock::now() + p->second.silence;
    }
    if (shared_->down) return;
    for (auto& [topic, value] : values) {
      if (shared_->queue.size() >= kQueueLimit) shared_->queue.pop_front();
      shared_->queue.push_back(
          MqttMessage{ValueTopic(shared_->spec, block, topic), std::move(value), true});
    }
  }
  void Failed(const std::string& block) override {
    const std::lock_guard lock(shared_->mu);
    const auto p = shared_->presence.find(block);
    if (p != shared_->presence.end() && ++p->second.failed >= kOfflineAfterReadings)
      p->second.wanted = "offline";
  }
  std::string State() const override {
    const std::lock_guard lock(shared_->mu);
    return shared_->state;
  }
  std::vector<MqttEvent> TakeEvents() override {
    const std::lock_guard lock(shared_->mu);
    return std::exchange(shared_->events, {});
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

void OnConnect(mosquitto*, void* obj, int rc) {
  static_cast<Shared*>(obj)->connack = rc;
}
void OnPublish(mosquitto*, void* obj, int mid) {
  auto* s = static_cast<Shared*>(obj);
  if (mid == s->offline_mid) s->offline_done = true;
}
void OnLog(mosquitto*, void* obj, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  std::string_view line = text;
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the reason.
  if (line.starts_with("OpenSSL Error")) line.remove_prefix(line.rfind(':') + 1);
  try {  // called from the library's C code, which nothing may unwind through
    static_cast<Shared*>(obj)->last_error = line;
  } catch (...) {
  }
}

// The client with the diagram's login and TLS, and the last will when asked.
bool MakeClient(Shared& s, bool will, std::string& error) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  s.mosq = mosquitto_new(nullptr, true, &s);
  const int new_error = errno;
  if (s.mosq == nullptr) {
    error = "mqtt: cannot make a client: " + std::string(std::strerror(new_error));
    return false;
  }
  mosquitto_connect_callback_set(s.mosq, &OnConnect);
  mosquitto_publish_callback_set(s.mosq, &OnPublish);
  mosquitto_log_callback_set(s.mosq, &OnLog);
  // Room for every config unacknowledged at once: past the library's default
  // of 20, "online" would wait behind them while readings (QoS 0) went ahead.
  mosquitto_int_option(s.mosq, MOSQ_OPT_SEND_MAXIMUM, 65535);
  const std::string status = StatusTopic(s.spec);
  int rc =
      will ? mosquitto_will_set(s.mosq, status.c_str(), 7, "offline", 1, true) : MOSQ_ERR_SUCCESS;
  if (rc == MOSQ_ERR_SUCCESS && !s.spec.user.empty()) {
    rc = mosquitto_username_pw_set(s.mosq, s.spec.user.c_str(),
                                   s.spec.password_env.empty() ? nullptr : s.spec.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && !s.spec.ca_file.empty()) {
    rc = mosquitto_tls_set(s.mosq, s.spec.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "mqtt: " + std::string(mosquitto_strerror(rc));
    return false;
  }
  return true;
}

BrokerAnswer::Kind KindOf(int rc, int error) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      if (error == ECONNREFUSED) return BrokerAnswer::kRefused;
      if (error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN)
        return BrokerAnswer::kNotThere;
      return BrokerAnswer::kOther;
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return BrokerAnswer::kTls;
    case MOSQ_ERR_EAI:
      return BrokerAnswer::kNotThere;
    default:
      return BrokerAnswer::kOther;
  }
}

BrokerAnswer ConnAckAnswer(int connack) {
  return {connack == 4 || connack == 5 ? BrokerAnswer::kBadCredentials : BrokerAnswer::kOther,
          ConnAckCause(connack)};
}

// One connect, as a run makes it, and the goodbye.
BrokerAnswer Ask(Shared& s, std::chrono::milliseconds timeout) {
  errno = 0;
  int rc = mosquitto_connect(s.mosq, s.spec.host.c_str(), s.spec.port, kKeepAliveSeconds);
  int error = errno;
  BrokerAnswer a;
  if (rc != MOSQ_ERR_SUCCESS) {
    a = {KindOf(rc, error), ConnectCause(rc, error, s.last_error)};
  } else if (!LoopUntil(
                 s, [&] { return s.connack >= 0; }, timeout, rc, error)) {
    a = s.connack > 0 ? ConnAckAnswer(s.connack)
                      : BrokerAnswer{KindOf(rc, error), ConnectCause(rc, error, s.last_error)};
  } else if (s.connack < 0) {
    a = {BrokerAnswer::kNotThere, "no answer from the broker"};
  } else if (s.connack > 0) {
    a = ConnAckAnswer(s.connack);
  } else {
    a = {BrokerAnswer::kConnected, "connected"};
  }
  mosquitto_disconnect(s.mosq);
  mosquitto_loop(s.mosq, 100, 1);
  return a;
}

}  // namespace

void CheckMqtt(const MqttSpec& spec) {
  if (spec.ca_file.empty()) return;
  std::ifstream in(spec.ca_file);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(spec.ca_file, ec)) {
    throw DiagramError(spec.ca_file_origin.Where() + ": \"" + spec.ca_file + "\" cannot be read");
  }
}

std::unique_ptr<MqttPublisher> MqttPublisher::Start(const MqttSpec& spec,
                                                    std::vector<MqttDevice> devices,
                                                    std::string& error) {
  auto s = std::make_shared<Shared>();
  s->spec = spec;
  s->discovery = DiscoveryMessages(spec, devices);
  const auto start = Clock::now();
  for (const MqttDevice& d : devices) {
    Presence& p = s->presence[d.block];
    p.topic = AvailabilityTopic(spec, d.block);
    p.silence = std::max<Clock::duration>(kOfflineAfterReadings * d.period, kMinSilence);
    p.deadline = start + p.silence;
  }
  if (!MakeClient(*s, true, error)) return nullptr;
  return std::make_unique<PosixPublisher>(std::move(s));
}

BrokerAnswer AskBroker(const MqttSpec& spec, std::chrono::milliseconds timeout) {
  auto s = std::make_shared<Shared>();
  s->spec = spec;
  std::string error;
  // No will: the probe must not say offline for a service that runs.
  if (!MakeClient(*s, false, error)) return {BrokerAnswer::kOther, error};
  auto answer = std::make_shared<BrokerAnswer>();
  std::thread asking;
  {
    const SignalsBlocked blocked;
    // On a thread of its own: a connect to a host that does not answer can
    // take minutes; the thread then finishes alone with what it holds.
    asking = std::thread([s, answer, timeout] {
      BrokerAnswer a;
      try {
        a = Ask(*s, timeout);
      } catch (...) {
        a = {BrokerAnswer::kOther, "out of memory"};
      }
      const std::lock_guard lock(s->mu);
      *answer = std::move(a);
      s->finished = true;
      s->cv.notify_all();
    });
  }
  std::unique_lock lock(s->mu);
  const bool finished = s->cv.wait_for(lock, timeout + kStopWait, [&] { return s->finished; });
  lock.unlock();
  if (!finished) {
    asking.detach();
    return {BrokerAnswer::kNotThere, "no answer within " + std::to_string(timeout.count()) + " ms"};
  }
  asking.join();
  return *answer;
}

}  // namespace tamrix::host
