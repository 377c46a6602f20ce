// Keeps the host's windows responsive while a step waits on the network.
#pragma once

namespace tamrix::platform {

/// Dispatches the calling thread's pending window messages once (Win32);
/// does nothing where there are no window messages.
void ProcessMessages() noexcept;

/// The anti-freeze: while one is held, network waits call ProcessMessages()
/// at short intervals. One may exist per loaded plug-in at a time.
class AntiFreeze {
 public:
  /// The idle time-out of a new anti-freeze, in milliseconds.
  static constexpr int kIdleTimeoutMs = 250;
  /// The message shown when a second one is asked for.
  static constexpr const char* kOnlyOneMessage =
      "Only one TIdAntiFreeze can exist per application.";

  /// Takes the plug-in's anti-freeze; held() tells whether that worked.
  AntiFreeze() noexcept;
  ~AntiFreeze();
  AntiFreeze(const AntiFreeze&) = delete;
  AntiFreeze& operator=(const AntiFreeze&) = delete;

  bool held() const noexcept { return held_; }
  int idle_timeout_ms() const noexcept { return kIdleTimeoutMs; }

  /// True while any anti-freeze of this plug-in is held.
  static bool Active() noexcept;

 private:
  bool held_ = false;
};

}  // namespace tamrix::platform
