// What a tamrix-host user sees of a run: a live view on a terminal, a plain
// timestamped line log otherwise, or JSON lines for scripts.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::host {

enum class ViewMode { kTerminal, kLog, kJson };

/// One output pin as the host shows it.
struct ShownOutput {
  std::string name;
  std::string value;  // number text ('.') or the pin's text
  bool text = false;
  std::string_view unit;  // empty when the pin has none
};

/// What one clock period of a block left on its outputs.
struct StepView {
  std::string block, plugin;
  long long step = 0;
  long long poll_ms = 0;  // the falling-edge step: the device and database exchange
  std::vector<ShownOutput> outputs;
};

enum class NoteKind { kInfo, kWarning, kDiagnostic };

/// The unit of a pin's value, or empty (the blocks' pin names are fixed).
std::string_view UnitOf(std::string_view pin) noexcept;

class View {
 public:
  View(ViewMode mode, std::FILE* out, std::string title);
  void Step(const StepView& step);
  void Note(NoteKind kind, std::string_view block, std::string_view text);
  ViewMode mode() const noexcept { return mode_; }

 private:
  void Redraw();

  ViewMode mode_;
  std::FILE* out_;
  std::string title_;
  std::vector<std::string> order_;  // blocks in the order first seen
  std::map<std::string, StepView> last_;
  std::deque<std::string> notes_;  // the terminal view keeps the last few
};

/// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string TimeStamp();
/// `s` as a JSON string, quotes included; bytes that are not UTF-8 as Latin-1.
std::string JsonString(std::string_view s);

}  // namespace tamrix::host
