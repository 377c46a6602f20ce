// The serial-to-TCP bridge of tamrix-host: holds a serial device open (a P1
// cable) and serves its bytes, unchanged, to every client on a TCP port. A
// run points a meter block at it; `tamrix-host bridge` runs it alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/serial_mode.h"

namespace tamrix::host::bridge {

struct BridgeOptions {
  std::string device;        ///< "/dev/serial/by-id/...", "COM3"
  ModeChoice mode;           ///< one mode, or auto
  bool dsmr45_first = true;  ///< auto: try 115200 8N1 first (else 9600 7E1)
  std::uint8_t listen[4] = {127, 0, 0, 1};
  std::uint16_t port = 0;  ///< 0: any free port
  /// Whether a device that cannot be opened at the start is reported (the
  /// runner says so itself, among its warnings at the start).
  bool report_first_failure = true;
};

struct BridgeEvent {
  bool warning = false;
  std::string text;
};

/// Every client gets every byte from a telegram's start on: at once the last
/// whole telegram (when one ended within the last kReplayMs), then the stream
/// from the next telegram's start. A client that falls kClientBufferBytes
/// behind is dropped; it never slows the others.
inline constexpr std::size_t kClientBufferBytes = 64 * 1024;
inline constexpr int kReplayMs = 12000;
/// How often a device that went away, or was not there, is opened again.
inline constexpr int kReopenMs = 3000;
/// Auto: no telegram within this long in one mode, and the other is tried.
/// DSMR 2.2 to 4 meters send every 10 s.
inline constexpr int kAutoWindowMs = 12000;
inline constexpr int kMaxClients = 32;

class Bridge {
 public:
  /// Listens, then serves from a thread of its own; null with `error` set
  /// when the port cannot be had.
  static std::unique_ptr<Bridge> Start(const BridgeOptions& options, std::string& error);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const { return port_; }
  /// What happened since the last call: the device opened, lost, the mode
  /// changed, a client dropped. At most a few dozen are kept.
  std::vector<BridgeEvent> TakeEvents();
  /// Clients connected now.
  std::size_t clients() const { return clients_.load(); }
  /// Whether the device is open now.
  bool open() const { return open_.load(); }

 private:
  struct State;
  explicit Bridge(std::unique_ptr<State> state);
  void Loop();
  void Note(bool warning, std::string text);

  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> clients_{0};
  std::atomic<bool> open_{false};
  std::mutex events_mutex_;
  std::vector<BridgeEvent> events_;
  std::thread thread_;
};

/// "127.0.0.1", "0.0.0.0": four decimal numbers up to 255; false otherwise.
bool ParseIpv4(const std::string& text, std::uint8_t out[4]);

}  // namespace tamrix::host::bridge
