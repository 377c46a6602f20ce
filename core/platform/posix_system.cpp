#include <time.h>

#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"

namespace tamrix::platform {

void ProcessMessages() noexcept {}

LocalDateTime Now() noexcept {
  const time_t t = ::time(nullptr);
  tm local{};
  ::localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

int UtcOffsetMinutes() noexcept {
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

// A headless Linux box has no regional settings that a block should follow;
// the point is what the host's users expect of numbers in a log table.
char RegionalDecimalSeparator() noexcept {
  return '.';
}

}  // namespace tamrix::platform
