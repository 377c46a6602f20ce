#include "host/run/view.h"

#include <algorithm>
#include <cstdio>

#include "core/platform/local_time.h"
#include "host/system.h"

namespace tamrix::host {

std::string TimeStamp() {
  const platform::LocalDateTime t = platform::Now();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

std::string IsoTimeStamp() {
  const platform::LocalDateTime t = platform::Now();
  const int offset = UtcOffsetMinutes();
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
    if (i == fraction) return {};
    out += '.';
    out += text.substr(fraction, i - fraction);
  }
  return i == text.size() ? out : std::string();
}

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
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

// Bytes of the character at s[i]: its UTF-8 sequence, or the one byte.
std::size_t CharBytes(std::string_view s, std::size_t i) {
  const std::size_t n = Utf8Length(s, i);
  return n == 0 ? 1 : n;
}

// How long a page of blocks stays before the next one, when they need several.
constexpr auto kPageTime = std::chrono::seconds(5);
// The notes the terminal view shows under the blocks, at most.
constexpr std::size_t kShownNotes = 4;

std::string Shown(const ShownOutput& o) {
  // Quotes only where a text would not read as one value in a line.
  const bool quote =
      o.text && (o.value.empty() || o.value.find_first_of(" \"") != std::string::npos);
  std::string s;
  if (quote) s += '"';
  s += o.value;
  if (quote) s += '"';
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

std::string JsonValue(const ShownOutput& o) {
  // A numeric pin is a JSON number unless it is not finite. A value's text
  // is a number when it reads as one, null before the first reading, and
  // otherwise the string it is.
  const std::string number = o.text && !o.number ? std::string() : JsonNumber(o.value);
  if (!number.empty()) return number;
  if (!o.text || (o.number && o.value.empty())) return "null";
  return JsonString(o.value);
}

std::size_t DisplayWidth(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size(); i += CharBytes(s, i)) ++width;
  return width;
}

std::string FitWidth(std::string_view s, std::size_t width) {
  if (DisplayWidth(s) <= width) return std::string(s);
  if (width == 0) return {};
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size() && used + 1 < width; ++used) {
    const std::size_t n = CharBytes(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out + "~";
}

std::string PadWidth(std::string_view s, std::size_t width) {
  std::string out = FitWidth(s, width);
  out.append(width - DisplayWidth(out), ' ');
  return out;
}

View::View(ViewMode mode, std::FILE* out, std::string title)
    : mode_(mode), out_(out), title_(std::move(title)) {}

void View::Step(const StepView& step) {
  if (std::find(order_.begin(), order_.end(), step.block) == order_.end())
    order_.push_back(step.block);
  last_[step.block] = step;
  switch (mode_) {
    case ViewMode::kTerminal:
      Redraw();
      return;
    case ViewMode::kLog: {
      std::string line = TimeStamp() + " " + step.block + " step " + std::to_string(step.step) +
                         " (" + std::to_string(step.poll_ms) + " ms):";
      bool first = true;
      if (!step.line.empty()) line += " " + step.line;
      for (const ShownOutput& o : step.outputs) {
        if (!step.line.empty()) break;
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
        line += JsonString(o.name) + ":" + JsonValue(o);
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
      std::fprintf(out_, "{\"time\":%s,\"%s\":%s%s}\n", JsonString(IsoTimeStamp()).c_str(),
                   Label(kind).data(), JsonString(text).c_str(),
                   block.empty() ? "" : (",\"block\":" + JsonString(block)).c_str());
      break;
  }
  std::fflush(out_);
}

void View::Tick() {
  if (mode_ != ViewMode::kTerminal || pages_ < 2) return;
  if (std::chrono::steady_clock::now() - page_shown_ >= kPageTime) Redraw();
}

// The whole picture in the terminal's size, never more: lines are cut, not
// wrapped, and when the blocks need more lines than there are they are shown
// a page at a time, turning every few seconds.
void View::Redraw() {
  int columns = 80, rows = 24;
  TerminalSize(out_, columns, rows);
  // The last column is left free: a terminal that wraps there would push the
  // screen up by a line.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 20) - 1);
  const std::size_t height = static_cast<std::size_t>(std::max(rows, 4));

  // Each block's lines: a header, the outputs in aligned columns, the texts too
  // long for a column on lines of their own, then its links.
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& name : order_) {
    const StepView& v = last_[name];
    std::vector<std::string>& lines = blocks.emplace_back();
    lines.push_back(FitWidth(v.block + " (" + v.plugin + ")  step " + std::to_string(v.step) +
                                 ", " + std::to_string(v.poll_ms) + " ms",
                             width));
    std::size_t name_width = 0, value_width = 0;
    for (const ShownOutput& o : v.outputs) name_width = std::max(name_width, DisplayWidth(o.name));
    // At least three columns wherever they fit in the terminal's width.
    const std::size_t cell_most = std::max<std::size_t>(width / 3, 2 + name_width + 1 + 8);
    const std::size_t value_most = cell_most - 2 - name_width - 1;
    std::vector<std::pair<const ShownOutput*, std::string>> cells, long_ones;
    for (const ShownOutput& o : v.outputs) {
      std::string shown = Shown(o);
      const std::size_t w = DisplayWidth(shown);
      if (w > value_most) {
        long_ones.emplace_back(&o, std::move(shown));
      } else {
        value_width = std::max(value_width, w);
        cells.emplace_back(&o, std::move(shown));
      }
    }
    const std::size_t cell = 2 + name_width + 1 + value_width + 1;
    const std::size_t per_line = std::max<std::size_t>(1, (width + 1) / cell);
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line += "  " + PadWidth(cells[i].first->name, name_width) + " " +
              PadWidth(cells[i].second, value_width) + " ";
      if ((i + 1) % per_line == 0 || i + 1 == cells.size()) {
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(FitWidth(line, width));
        line.clear();
      }
    }
    for (const auto& [o, shown] : long_ones) {
      lines.push_back(FitWidth("  " + PadWidth(o->name, name_width) + " " + shown, width));
    }
    std::size_t link_width = 0;
    for (const LinkState& l : v.links) link_width = std::max(link_width, DisplayWidth(l.name));
    for (const LinkState& l : v.links) {
      lines.push_back(FitWidth("  " + PadWidth(l.name, link_width) + " " + l.state, width));
    }
  }

  // Pages of as many whole blocks as fit under the title, with a line left
  // for the newest note; a block taller than a page is cut at its end. The
  // notes then take what the page leaves, up to a few lines.
  const std::size_t room = height - 1 - (notes_.empty() ? 0 : 1);
  std::vector<std::pair<std::size_t, std::size_t>> pages;  // [first, last) blocks
  for (std::size_t b = 0; b < blocks.size();) {
    std::size_t used = 0, end = b;
    while (end < blocks.size() && (end == b || used + blocks[end].size() <= room)) {
      used += blocks[end].size();
      ++end;
    }
    pages.emplace_back(b, end);
    b = end;
  }
  const auto now = std::chrono::steady_clock::now();
  if (pages.size() != pages_) {
    pages_ = std::max<std::size_t>(pages.size(), 1);
    page_ %= pages_;
  } else if (pages_ > 1 && now - page_shown_ >= kPageTime) {
    page_ = (page_ + 1) % pages_;
    page_shown_ = now;
  }
  if (page_shown_ == std::chrono::steady_clock::time_point{}) page_shown_ = now;

  // The page and the time always show; the title gives way to them.
  std::string right = TimeStamp() + "   Ctrl-C stops";
  if (pages.size() > 1) {
    const auto [first, last] = pages[page_];
    right = "blocks " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
            std::to_string(blocks.size()) + "   " + right;
  }
  const std::size_t right_width = DisplayWidth(right);
  std::vector<std::string> screen;
  screen.push_back(right_width + 3 >= width
                       ? FitWidth(right, width)
                       : FitWidth(title_, width - right_width - 3) + "   " + right);
  if (!pages.empty()) {
    const auto [first, last] = pages[page_];
    for (std::size_t b = first; b < last; ++b) {
      for (const std::string& l : blocks[b]) {
        if (screen.size() < 1 + room) screen.push_back(l);
      }
    }
  }
  const std::size_t notes =
      std::min({notes_.size(), kShownNotes, height > screen.size() ? height - screen.size() : 0});
  // The notes at the bottom of the screen, the newest last.
  while (screen.size() < height - notes) screen.emplace_back();
  for (std::size_t i = notes_.size() - notes; i < notes_.size(); ++i) {
    screen.push_back(FitWidth(notes_[i], width));
  }
  // Home and clear, then every line; no line break after the last, which
  // would scroll the top line away.
  std::string s = "\x1b[H\x1b[2J";
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (i > 0) s += "\n";
    s += screen[i];
  }
  std::fputs(s.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

View::~View() {
  // The shell's prompt (or the next program's output) on a line of its own.
  if (drawn_) {
    std::fputs("\n", out_);
    std::fflush(out_);
  }
}

}  // namespace tamrix::host
