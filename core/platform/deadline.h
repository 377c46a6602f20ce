// One monotonic clock and one deadline type for every wait in the plug-ins,
// the simulators and the tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tamrix::platform {

/// Milliseconds of a monotonic clock; only differences mean anything.
inline std::int64_t MonotonicMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// A point in time after which a wait gives up. `Never()` does not expire.
class Deadline {
 public:
  /// `ms` from now; a negative `ms` means no limit.
  static Deadline In(std::int64_t ms) noexcept {
    return ms < 0 ? Never() : Deadline(MonotonicMs() + ms);
  }
  static Deadline Never() noexcept { return Deadline(kNever); }

  bool never() const noexcept { return at_ == kNever; }
  bool expired() const noexcept { return !never() && MonotonicMs() >= at_; }
  /// Milliseconds left, 0 once expired, -1 for a deadline that never expires
  /// (the "no limit" of the waits that take an int).
  int remaining_ms() const noexcept {
    if (never()) return -1;
    const std::int64_t left = at_ - MonotonicMs();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
  }
  /// The earlier of two deadlines.
  Deadline Earlier(Deadline other) const noexcept {
    if (never()) return other;
    if (other.never()) return *this;
    return at_ <= other.at_ ? *this : other;
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  explicit Deadline(std::int64_t at) noexcept : at_(at) {}
  std::int64_t at_;
};

}  // namespace tamrix::platform
