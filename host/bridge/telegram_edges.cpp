/*
 * Scans the stream byte by byte and keeps its line and telegram state in members, so a telegram
 * split over several chunks is still found whole. Feed reports the starts in each chunk, and
 * last() keeps the most recent finished telegram.
 */
#include "host/bridge/telegram_edges.h"

namespace tamrix::host::bridge {

void TelegramEdges::Reset() {
  *this = TelegramEdges();
}

int TelegramEdges::Feed(std::string_view chunk, std::vector<std::size_t>& starts) {
  int ended = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '/' && line_start_) {
      // A new header also ends a telegram whose "!" line had no line end.
      if (in_telegram_ && after_bang_) {
        last_ = std::move(current_);
        ++ended;
      }
      starts.push_back(i);
      in_telegram_ = true;
      after_bang_ = false;
      current_.clear();
    }
    if (in_telegram_) {
      current_ += c;
      if (c == '!') after_bang_ = true;
      if (after_bang_ && c == '\n') {
        last_ = std::move(current_);
        current_.clear();
        in_telegram_ = false;
        ++ended;
      } else if (current_.size() > kMaxTelegramBytes) {
        current_.clear();
        in_telegram_ = false;
      }
    }
    line_start_ = c == '\n';
  }
  return ended;
}

}  // namespace tamrix::host::bridge
