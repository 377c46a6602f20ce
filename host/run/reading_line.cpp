#include "host/run/reading_line.h"

#include <algorithm>

namespace tamrix::host {

namespace {

// The values a reading's line shows, by their published name, in this order;
// a value the device did not send is left out.
struct Shown {
  std::string_view topic;
  std::string_view before;   // a short name in front of the number
  bool unless_zero = false;  // left out while it is 0 (energy returned to the grid)
};
constexpr Shown kInverterLine[] = {
    {"power_ac", ""},      {"energy_today", "today "}, {"energy_total", "total "},
    {"voltage_pv", "PV "}, {"temperature", ""},
};
constexpr Shown kMeterLine[] = {
    {"energy_delivered_tariff1", "T1 "},
    {"energy_delivered_tariff2", "T2 "},
    {"energy_returned_tariff1", "back T1 ", true},
    {"energy_returned_tariff2", "back T2 ", true},
    {"gas_delivered", "gas "},
};
constexpr std::string_view kSeparator = " \xC2\xB7 ";  // " · "

// The status text without its frame of stars, dashes and blanks.
std::string Bare(std::string_view text) {
  const auto first = text.find_first_not_of("*- ");
  if (first == std::string_view::npos) return std::string(text);
  const auto last = text.find_last_not_of("*- ");
  return std::string(text.substr(first, last - first + 1));
}

struct Value {
  std::string number;  // as JSON writes it: "4.426"
  std::string_view unit;
};

const Value* FindValue(const std::vector<std::pair<std::string_view, Value>>& values,
                       std::string_view topic) {
  for (const auto& [t, v] : values) {
    if (t == topic) return &v;
  }
  return nullptr;
}

bool IsZero(const std::string& number) {
  return number.find_first_not_of("0.-") == std::string::npos;
}

}  // namespace

std::string PeriodText(long long period_ms) {
  if (period_ms >= 60000 && period_ms % 60000 == 0)
    return std::to_string(period_ms / 60000) + " min";
  if (period_ms >= 1000 && period_ms % 1000 == 0) return std::to_string(period_ms / 1000) + " s";
  return std::to_string(period_ms) + " ms";
}

std::string ReadingLine(const PluginDescription* plugin, const std::vector<ShownOutput>& outputs,
                        ReadingOutcome outcome, std::string_view status_text) {
  if (plugin == nullptr) return {};
  if (outcome == ReadingOutcome::kFailed) return "no reading: " + Bare(status_text);
  std::vector<std::pair<std::string_view, Value>> values;  // by topic
  for (const ShownOutput& o : outputs) {
    const CatalogueValue* v = plugin->Find(o.name);
    if (v == nullptr || v->topic.empty()) continue;
    std::string number = JsonNumber(o.value);
    if (!number.empty()) values.emplace_back(v->topic, Value{std::move(number), v->unit});
  }
  std::vector<std::string> parts;
  const auto add = [&](const Shown& s) {
    const Value* v = FindValue(values, s.topic);
    if (v == nullptr || (s.unless_zero && IsZero(v->number))) return;
    parts.push_back(std::string(s.before) + v->number + (v->unit.empty() ? "" : " ") +
                    std::string(v->unit));
  };
  if (plugin->device == Device::kP1Bridge) {
    // The grid's power: what comes in, or what goes out while the sun gives more.
    const Value* in = FindValue(values, "power_delivered");
    const Value* out = FindValue(values, "power_returned");
    if (out != nullptr && !IsZero(out->number) && (in == nullptr || IsZero(in->number)))
      parts.push_back(out->number + " W to the grid");
    else if (in != nullptr)
      parts.push_back(in->number + " W from the grid");
    for (const Shown& s : kMeterLine) add(s);
  } else {
    for (const Shown& s : kInverterLine) add(s);
  }
  std::string line;
  for (const std::string& p : parts) line += (line.empty() ? "" : std::string(kSeparator)) + p;
  if (line.empty()) line = "no values";
  if (outcome == ReadingOutcome::kNotLogged)
    line += std::string(kSeparator) + "not logged: " + Bare(status_text);
  return line;
}

}  // namespace tamrix::host
