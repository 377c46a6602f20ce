/*
 * Thin Win32 wrappers for the platform layer: draining the thread's message queue without
 * blocking, the local wall-clock time, the current UTC offset and the user's decimal separator.
 */
#include <windows.h>

#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"

namespace tamrix::platform {

void ProcessMessages() noexcept {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // leave it for the host's own loop
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

LocalDateTime Now() noexcept {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

int UtcOffsetMinutes() noexcept {
  TIME_ZONE_INFORMATION zone;
  const DWORD which = ::GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  // Bias is the number of minutes to add to local time to get UTC, so the offset is its negation.
  // For example, a Bias of -60 in standard time with a StandardBias of 0 gives +60.
  return static_cast<int>(-bias);
}

char RegionalDecimalSeparator() noexcept {
  char buf[8] = {};
  // A return above 1 means at least one character plus the terminator was written; otherwise '.'
  // is used.
  if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, sizeof buf) > 1) return buf[0];
  return '.';
}

}  // namespace tamrix::platform
