// A channel for one line of cause when something fails inside a plug-in: the
// exports have no error result and the status pins say only what, not why.
// On Windows each line also goes to OutputDebugStringA (a debugger, DebugView);
// on every platform it is appended to the file named by TAMRIX_DIAGNOSTICS
// when that variable is set (tamrix-host --trace sets it and shows the lines).
#pragma once

#include <cstddef>
#include <string_view>

namespace tamrix::platform {

/// The environment variable that names the diagnostics file.
inline constexpr const char kDiagnosticsVariable[] = "TAMRIX_DIAGNOSTICS";

/// Longest line written; longer ones are cut.
inline constexpr std::size_t kDiagnosticLineMax = 512;

/// Writes `line` (one line of cause; line breaks become blanks) to the
/// channel. Never pass a password or other secret. Never fails, never throws,
/// and costs only a getenv when the channel is off.
void Diagnose(std::string_view line) noexcept;

}  // namespace tamrix::platform
