// One line of cause from a block: the status pins say what failed, this says
// why, and which block it was. Header only: the plug-ins link the platform's
// channel, the pure block code does not.
//
// The line, as the diagnostics file and tamrix-host --trace show it:
//
//   [TIME ]PLUGIN [INSTANCE]: KIND[ timeout]: TEXT
//
//   TIME      in the file only: local time, "2026-03-07T14:05:09.123+01:00"
//   PLUGIN    the plug-in's name ("Zolder", "Loods", "Tesmora")
//   INSTANCE  the block's instance number
//   KIND      "poll" (the inverter's exchange), "reading" (the meter's),
//             "log" (the measurement log) or "hint" (advice on a setting);
//             " timeout" follows when a wait ran out of time
//   TEXT      for an exchange with the device that failed "HOST:PORT: why",
//             for log the server's or the client's words, then what the
//             spool did; never a password
//
// For example "Zolder [1]: poll: 192.168.1.30:8899: Connection refused" or
// "Loods [4]: log timeout: cannot connect to 10.0.0.2:3306: Connect timed out".
// DiagnoseBlock writes it; ParseDiagnosticLine reads it back for the host.
#pragma once

#include <optional>
#include <string_view>

#include "core/block/number_text.h"
#include "core/block/values.h"
#include "core/platform/diagnostics.h"

namespace tamrix::block {

/// The user element that holds a block's instance number, which no block writes.
inline constexpr std::size_t kElemInstanceNumber = 100;

enum class DiagnosticKind { kPoll, kReading, kLog, kHint };

constexpr std::string_view KindWord(DiagnosticKind kind) noexcept {
  switch (kind) {
    case DiagnosticKind::kPoll:
      return "poll";
    case DiagnosticKind::kReading:
      return "reading";
    case DiagnosticKind::kLog:
      return "log";
    case DiagnosticKind::kHint:
      break;
  }
  return "hint";
}

inline constexpr std::string_view kTimeoutWord = " timeout";

/// Writes the block's line to the diagnostics channel. Called only when
/// something failed (or needs the user), never on an idle step. `text` must
/// never hold a password.
inline void DiagnoseBlock(std::string_view plugin, const ValueArray& user, DiagnosticKind kind,
                          std::string_view text, bool timed_out = false) noexcept {
  char line[platform::kDiagnosticLineMax];
  std::size_t n = 0;
  // Byte by byte: a memcpy with a computed length meets a false array-bounds
  // warning of GCC 12 at -O3.
  auto add = [&](std::string_view part) {
    for (const char c : part) {
      if (n == sizeof line) return;
      line[n++] = c;
    }
  };
  add(plugin);
  add(" [");
  add(NumberText(user.Get(kElemInstanceNumber), '.').view());
  add("]: ");
  add(KindWord(kind));
  if (timed_out) add(kTimeoutWord);
  add(": ");
  add(text);
  platform::Diagnose(std::string_view(line, n));
}

/// A block's line, taken apart; its parts point into the line.
struct DiagnosticLine {
  std::string_view plugin, instance;
  DiagnosticKind kind = DiagnosticKind::kHint;
  bool timed_out = false;
  std::string_view text;
};

/// Reads a line DiagnoseBlock wrote (with or without the file's time);
/// nullopt for any other line.
constexpr std::optional<DiagnosticLine> ParseDiagnosticLine(std::string_view line) noexcept {
  line = platform::WithoutStamp(line);
  DiagnosticLine d;
  const std::size_t open = line.find(" [");
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::size_t close = line.find("]: ", open);
  if (close == std::string_view::npos) return std::nullopt;
  d.plugin = line.substr(0, open);
  if (d.plugin.find(' ') != std::string_view::npos) return std::nullopt;
  d.instance = line.substr(open + 2, close - open - 2);
  std::string_view rest = line.substr(close + 3);
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(0, colon);
  if (kind.ends_with(kTimeoutWord)) {
    d.timed_out = true;
    kind.remove_suffix(kTimeoutWord.size());
  }
  bool known = false;
  for (const DiagnosticKind k : {DiagnosticKind::kPoll, DiagnosticKind::kReading,
                                 DiagnosticKind::kLog, DiagnosticKind::kHint}) {
    if (kind == KindWord(k)) {
      d.kind = k;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  d.text = rest.substr(colon + 2);
  return d;
}

}  // namespace tamrix::block
