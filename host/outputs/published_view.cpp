/*
 * Decides, reading by reading, whether a value is published. Admit parses the text, holds back
 * numbers outside the plausible range and totals below the last published one, and records each
 * total it lets through in last_ by topic. said_ keeps each held-back run to one note.
 */
#include "host/outputs/published_view.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace tamrix::host {

namespace {

std::optional<double> Number(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  // Only a text that is wholly a number counts; "12abc" or "on" gives none, so such values skip
  // both checks and are published.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

std::string Shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

bool IsTotal(const CatalogueValue& value) noexcept {
  return SensorClassOf(value).state_class == "total_increasing";
}

bool PublishedView::Admit(const CatalogueValue& value, const std::string& text,
                          const std::string& today, std::string& note) {
  note.clear();
  const std::string topic(value.topic);
  const std::optional<double> number = Number(text);
  std::string held;
  if (number && value.plausible.Bounded() && !value.plausible.Contains(*number)) {
    held = topic + " " + text + " is outside " + Shown(value.plausible.lowest) + " to " +
           Shown(value.plausible.highest) +
           (value.unit.empty() ? std::string() : " " + std::string(value.unit)) + "; not published";
  } else if (number && IsTotal(value)) {
    const auto last = last_.find(topic);
    const std::optional<double> before =
        last == last_.end() ? std::nullopt : Number(last->second.value);
    // E.g. a daily counter last published at 4.426 on an earlier day may publish 0.1 now; on the
    // same day 0.1 would be held.
    const bool new_day = value.restarts_daily && last != last_.end() && last->second.day != today;
    if (before && *number < *before && !new_day) {
      held = topic + " " + text + " is below " + last->second.value + "; not published";
    } else {
      // A held value never reaches last_, so later readings are still compared with the last one
      // published.
      last_[topic] = PublishedTotal{text, today};
    }
  }
  if (!held.empty()) {
    // Once per episode: said again only after the value was published again.
    if (said_.insert(topic).second) note = std::move(held);
    return false;
  }
  said_.erase(topic);
  return true;
}

}  // namespace tamrix::host
