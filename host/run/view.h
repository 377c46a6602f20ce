// What a tamrix-host user sees of a run: a live view on a terminal, a plain
// timestamped line log otherwise, or JSON lines for scripts.
#pragma once

#include <chrono>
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
  bool number = false;    // a text pin whose text is a number (JSON shows it as one)
  std::string_view unit;  // empty when the pin has none
};

/// The state of one of a block's links beside its device ("database",
/// "spool", "mqtt"), as the live view shows it: "ok", "down: <cause>", ...
struct LinkState {
  std::string name;
  std::string state;
};

/// What one clock period of a block left on its outputs.
struct StepView {
  std::string block, plugin;
  long long step = 0;
  long long poll_ms = 0;  // the falling-edge step: the device and database exchange
  std::vector<ShownOutput> outputs;
  std::vector<LinkState> links;  // only the links the block has
  std::string line;  // the reading for people (--log); empty: its pins are listed
};

enum class NoteKind { kInfo, kWarning, kDiagnostic };

class View {
 public:
  View(ViewMode mode, std::FILE* out, std::string title);
  ~View();  // ends the live view's screen with a line break
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  void Step(const StepView& step);
  void Note(NoteKind kind, std::string_view block, std::string_view text);
  /// Between steps: the terminal view turns to its next page of blocks when
  /// they do not fit on one and the page has been shown for a while.
  void Tick();
  ViewMode mode() const noexcept { return mode_; }

 private:
  void Redraw();

  ViewMode mode_;
  std::FILE* out_;
  std::string title_;
  std::vector<std::string> order_;  // blocks in the order first seen
  std::map<std::string, StepView> last_;
  std::deque<std::string> notes_;  // the terminal view keeps the last few
  std::size_t page_ = 0;           // the terminal view's page of blocks
  std::size_t pages_ = 1;
  std::chrono::steady_clock::time_point page_shown_{};
  bool drawn_ = false;  // the live view drew at least once
};

/// The columns `s` takes on a terminal: one per UTF-8 character ("°C" and
/// "m³" are two), one per byte that is no UTF-8.
std::size_t DisplayWidth(std::string_view s);
/// `s` in at most `width` columns: cut, with "~" as its last column when cut.
std::string FitWidth(std::string_view s, std::size_t width);
/// `s` padded with spaces to `width` columns (cut when wider).
std::string PadWidth(std::string_view s, std::size_t width);

/// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string TimeStamp();
/// The current local time in ISO 8601 with its offset: "2026-12-13T04:58:25+01:00".
std::string IsoTimeStamp();
/// A block's number text ("001234,573", "-0,5") as a JSON number ("1234.573",
/// "-0.5"): the digits as sent, leading zeros and the comma gone. Empty when
/// the text is no such number.
std::string JsonNumber(std::string_view text);
/// `s` as a JSON string, quotes included; bytes that are not UTF-8 as Latin-1.
std::string JsonString(std::string_view s);
/// An output as the JSON lines give it: a number, null, or a string.
std::string JsonValue(const ShownOutput& output);

}  // namespace tamrix::host
