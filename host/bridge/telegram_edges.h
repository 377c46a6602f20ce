// Where P1 telegrams begin and end in a byte stream, for the bridge: it starts
// a new client at a telegram's start and hands it the last whole telegram at
// once, and "auto" learns from it whether a mode reads the meter. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "meter/description.h"

namespace tamrix::host::bridge {

/// The longest telegram kept, as the meter block takes it; a longer run of
/// text is no telegram.
using meter::kMaxTelegramBytes;

class TelegramEdges {
 public:
  /// Takes the next bytes of the stream; `starts` gets the offsets in `chunk`
  /// where a telegram begins (a "/" at a line's start). Returns the number of
  /// telegrams that ended in it (at the line end after their "!").
  int Feed(std::string_view chunk, std::vector<std::size_t>& starts);
  /// The last whole telegram, "/" to the line end after "!"; "" when none.
  const std::string& last() const { return last_; }
  /// Forgets everything: a new device, a new mode.
  void Reset();

 private:
  bool line_start_ = true;
  bool in_telegram_ = false;
  bool after_bang_ = false;
  std::string current_;
  std::string last_;
};

}  // namespace tamrix::host::bridge
