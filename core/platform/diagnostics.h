// A channel for one line of cause when something fails inside a plug-in: the
// exports have no error result and the status pins say only what, not why.
// On Windows each line also goes to OutputDebugStringA (a debugger, DebugView);
// on every platform it is appended to the file named by TAMRIX_DIAGNOSTICS
// when that variable is set (tamrix-host --trace sets it and shows the lines).
// In the file each line starts with its local time in ISO 8601
// ("2026-03-07T14:05:09.123+01:00 "), and the file is kept below
// kDiagnosticsFileMax: a line that would pass it first moves the file to
// FILE.1 (replacing the one there), so one older file is kept.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamrix::platform {

/// The environment variable that names the diagnostics file.
inline constexpr const char kDiagnosticsVariable[] = "TAMRIX_DIAGNOSTICS";

/// Longest line written; longer ones are cut.
inline constexpr std::size_t kDiagnosticLineMax = 512;

/// Bytes the diagnostics file may reach before it is moved to FILE.1.
inline constexpr std::size_t kDiagnosticsFileMax = 1024 * 1024;

/// A moment of local time, and how far local time is ahead of UTC.
struct StampTime {
  int year, month, day, hour, minute, second, millisecond;
  int utc_offset_minutes;
};

/// Length of the time that starts a line in the file, with its blank.
inline constexpr std::size_t kStampLength = 30;

/// "YYYY-MM-DDThh:mm:ss.mmm+hh:mm " in `out`.
inline void WriteStamp(const StampTime& t, char (&out)[kStampLength]) noexcept {
  std::size_t n = 0;
  const auto digits = [&](int value, int width) {
    if (value < 0) value = 0;
    for (int i = width - 1; i >= 0; --i) {
      out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    n += static_cast<std::size_t>(width);
  };
  const auto put = [&](char c) { out[n++] = c; };
  digits(t.year, 4);
  put('-');
  digits(t.month, 2);
  put('-');
  digits(t.day, 2);
  put('T');
  digits(t.hour, 2);
  put(':');
  digits(t.minute, 2);
  put(':');
  digits(t.second, 2);
  put('.');
  digits(t.millisecond, 3);
  const int offset = t.utc_offset_minutes < 0 ? -t.utc_offset_minutes : t.utc_offset_minutes;
  put(t.utc_offset_minutes < 0 ? '-' : '+');
  digits(offset / 60 % 100, 2);
  put(':');
  digits(offset % 60, 2);
  put(' ');
}

/// `line` without the time WriteStamp put before it; `line` itself when it has none.
constexpr std::string_view WithoutStamp(std::string_view line) noexcept {
  if (line.size() < kStampLength) return line;
  constexpr std::string_view shape = "0000-00-00T00:00:00.000+00:00 ";
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char c = line[i];
    const char want = shape[i];
    const bool ok = want == '0'   ? (c >= '0' && c <= '9')
                    : want == '+' ? (c == '+' || c == '-')
                                  : c == want;
    if (!ok) return line;
  }
  return line.substr(kStampLength);
}

/// Writes `line` (one line of cause; line breaks become blanks) to the
/// channel. Never pass a password or other secret. Never fails, never throws,
/// and costs only a getenv when the channel is off.
void Diagnose(std::string_view line) noexcept;

}  // namespace tamrix::platform
