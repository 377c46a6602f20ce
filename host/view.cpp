/*
 * Turns each block's steps and the run's notes into a redrawn terminal screen, timestamped text
 * lines or one JSON object per line, as chosen at construction. Step stores every block's latest
 * step in order_ and last_, Note keeps the terminal's notes in notes_, and Redraw paints the whole
 * screen from that state. The free helpers format times, JSON numbers and strings, and the pin
 * text shared by the log and terminal forms.
 */
#include "host/view.h"

#include <algorithm>
#include <cstdio>

#include "core/platform/local_time.h"
#include "host/system.h"

namespace tamrix::host {

std::string TimeStamp() {
  const platform::LocalDateTime t = platform::Now();
  char buffer[32];
  // The result is always 19 characters for four-digit years, and Note relies on the clock time
  // starting at index 11.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

std::string IsoTimeStamp() {
  const platform::LocalDateTime t = platform::Now();
  const int offset = UtcOffsetMinutes();
  // The sign is printed apart from the hours and minutes, so an offset of -90 minutes gives
  // "-01:30" and 60 gives "+01:00".
  const int magnitude = offset < 0 ? -offset : offset;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return buffer;
}

std::string JsonNumber(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') out += text[i++];
  const std::size_t first_digit = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == first_digit) return {};
  std::string_view whole = text.substr(first_digit, i - first_digit);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  out += whole;
  if (i < text.size() && (text[i] == ',' || text[i] == '.')) {
    const std::size_t fraction = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A separator with no digits after it, as in "5,", is no number.
    if (i == fraction) return {};
    out += '.';
    out += text.substr(fraction, i - fraction);
  }
  // Anything left over, such as a unit, a space or a second separator, makes the whole text fail,
  // so "-0,5" yields "-0.5" but "12 V" yields empty.
  return i == text.size() ? out : std::string();
}

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // Lead bytes C0, C1 and above F4 are refused, as are ASCII and continuation bytes; a sequence
  // cut off by the end of s also gives 0.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string Shown(const ShownOutput& o) {
  // Quotes only where a text would not read as one value in a line.
  const bool quote =
      o.text && (o.value.empty() || o.value.find_first_of(" \"") != std::string::npos);
  std::string s;
  if (quote) s += '"';
  s += o.value;
  if (quote) s += '"';
  // The unit is added only beside a value, giving "21.5 °C", and is left off while there is no
  // reading.
  if (!o.unit.empty() && !o.value.empty()) {
    s += ' ';
    s += o.unit;
  }
  return s;
}

std::string_view Label(NoteKind kind) {
  switch (kind) {
    case NoteKind::kWarning:
      return "warning";
    case NoteKind::kDiagnostic:
      return "trace";
    case NoteKind::kInfo:
      break;
  }
  return "info";
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = Utf8Length(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out + "\"";
}

View::View(ViewMode mode, std::FILE* out, std::string title)
    : mode_(mode), out_(out), title_(std::move(title)) {}

void View::Step(const StepView& step) {
  if (std::find(order_.begin(), order_.end(), step.block) == order_.end())
    order_.push_back(step.block);
  last_[step.block] = step;
  switch (mode_) {
    case ViewMode::kTerminal:
      // Redraw flushes on its own, so the terminal case returns before the shared flush below.
      Redraw();
      return;
    case ViewMode::kLog: {
      // After the time this gives, for example, "b1 step 12 (40 ms): T 21.5 °C, state ok".
      std::string line = TimeStamp() + " " + step.block + " step " + std::to_string(step.step) +
                         " (" + std::to_string(step.poll_ms) + " ms):";
      bool first = true;
      for (const ShownOutput& o : step.outputs) {
        line += first ? " " : ", ";
        first = false;
        line += o.name + " " + Shown(o);
      }
      std::fprintf(out_, "%s\n", line.c_str());
      break;
    }
    case ViewMode::kJson: {
      std::string line =
          "{\"time\":" + JsonString(IsoTimeStamp()) + ",\"block\":" + JsonString(step.block) +
          ",\"plugin\":" + JsonString(step.plugin) + ",\"step\":" + std::to_string(step.step) +
          ",\"poll_ms\":" + std::to_string(step.poll_ms) + ",\"outputs\":{";
      std::string units;
      bool first = true;
      for (const ShownOutput& o : step.outputs) {
        if (!first) line += ",";
        first = false;
        line += JsonString(o.name) + ":";
        // A numeric pin is a JSON number unless it is not finite. A value's text
        // is a number when it reads as one, null before the first reading, and
        // otherwise the string it is.
        const std::string number = o.text && !o.number ? std::string() : JsonNumber(o.value);
        if (!number.empty())
          line += number;
        else if (!o.text || (o.number && o.value.empty()))
          line += "null";
        else
          line += JsonString(o.value);
        // Units go to a separate "units" object keyed by pin name, so outputs holds only values.
        if (!o.unit.empty()) {
          if (!units.empty()) units += ',';
          units += JsonString(o.name);
          units += ':';
          units += JsonString(o.unit);
        }
      }
      line += "},\"units\":{" + units + "}}";
      std::fprintf(out_, "%s\n", line.c_str());
      break;
    }
  }
  std::fflush(out_);
}

void View::Note(NoteKind kind, std::string_view block, std::string_view text) {
  const std::string who = block.empty() ? std::string() : std::string(block) + ": ";
  switch (mode_) {
    case ViewMode::kTerminal:
      // The terminal keeps only the clock time, from index 11 of TimeStamp, and drops all but the
      // eight newest notes.
      notes_.push_back(TimeStamp().substr(11) + " " + std::string(Label(kind)) + ": " + who +
                       std::string(text));
      while (notes_.size() > 8) notes_.pop_front();
      Redraw();
      return;
    case ViewMode::kLog:
      std::fprintf(out_, "%s %s: %s%.*s\n", TimeStamp().c_str(), Label(kind).data(), who.c_str(),
                   static_cast<int>(text.size()), text.data());
      break;
    case ViewMode::kJson:
      // The note's kind is the key of its text, as in {"time":...,"warning":"...","block":"b1"},
      // and the block key is left out when block is empty.
      std::fprintf(out_, "{\"time\":%s,\"%s\":%s%s}\n", JsonString(IsoTimeStamp()).c_str(),
                   Label(kind).data(), JsonString(text).c_str(),
                   block.empty() ? "" : (",\"block\":" + JsonString(block)).c_str());
      break;
  }
  std::fflush(out_);
}

void View::Redraw() {
  // Home and clear, then the whole picture: simple, and right after a resize.
  std::string s = "\x1b[H\x1b[2J" + title_ + "   " + TimeStamp() + "   Ctrl-C stops\n";
  for (const std::string& name : order_) {
    // Every name in order_ was stored in last_ by the same Step, so this lookup always finds an
    // entry.
    const StepView& v = last_[name];
    s += "\n" + v.block + " (" + v.plugin + ")  step " + std::to_string(v.step) + ", " +
         std::to_string(v.poll_ms) + " ms\n";
    std::size_t column = 0;
    for (const ShownOutput& o : v.outputs) {
      char cell[160];
      // Cells run three to a row, the name padded to 7 and the shown value to 28; snprintf cuts a
      // longer cell at 159 bytes.
      std::snprintf(cell, sizeof cell, "  %-7s %-28s", o.name.c_str(), Shown(o).c_str());
      s += cell;
      if (++column % 3 == 0) s += "\n";
    }
    if (column % 3 != 0) s += "\n";
  }
  if (!notes_.empty()) s += "\n";
  for (const std::string& n : notes_) s += n + "\n";
  std::fputs(s.c_str(), out_);
  std::fflush(out_);
}

}  // namespace tamrix::host
