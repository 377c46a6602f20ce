// The computer's local date and time, and its regional number settings.
#pragma once

#include <cstdint>

namespace tamrix::platform {

struct LocalDateTime {
  int year, month, day, hour, minute, second;
};

LocalDateTime Now() noexcept;

/// The local time's offset from UTC at this moment, in minutes (east positive).
int UtcOffsetMinutes() noexcept;

/// The decimal separator of the regional settings ('.' when none is set).
char RegionalDecimalSeparator() noexcept;

}  // namespace tamrix::platform
