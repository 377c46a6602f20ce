#include "meter/telegram.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "core/block/number_text.h"

namespace tamrix::meter {
namespace {

// A code packed into two words, so that a line's code is compared with the
// tables by a few integer compares. Codes of more than 15 characters, which
// no table holds, all get a key that matches none of them.
struct CodeKey {
  std::uint64_t low = 0, high = 0;
  friend constexpr bool operator==(const CodeKey&, const CodeKey&) = default;
};

constexpr CodeKey KeyOf(std::string_view code) noexcept {
  CodeKey key;
  if (code.size() > 15) {
    key.high = ~std::uint64_t{0};
    return key;
  }
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little &&
      code.size() >= 8) {
    // The same little-endian packing as the loop below, in two whole-word
    // loads: the second takes the last eight bytes and drops those the first had.
    std::memcpy(&key.low, code.data(), 8);
    if (code.size() > 8) {
      std::uint64_t tail = 0;
      std::memcpy(&tail, code.data() + code.size() - 8, 8);
      key.high = tail >> (8 * (16 - code.size()));
    }
  } else {
    for (std::size_t i = 0; i < code.size(); ++i) {
      const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(code[i]));
      if (i < 8) {
        key.low |= byte << (8 * i);
      } else {
        key.high |= byte << (8 * (i - 8));
      }
    }
  }
  key.high |= std::uint64_t{code.size()} << 56;
  return key;
}

// The codes of kMeterValues in a small open-addressed table, so that a line
// finds its row (or that it has none) with about one compare.
constexpr std::size_t kKeySlots = 64;
constexpr std::size_t SlotOf(const CodeKey& key) noexcept {
  const std::uint64_t mixed = (key.low ^ (key.high * 0x9E3779B97F4A7C15u)) * 0xFF51AFD7ED558CCDu;
  return static_cast<std::size_t>(mixed >> 58);  // 6 bits: kKeySlots
}
struct KeySlot {
  CodeKey key;
  std::uint8_t row = 0;  // 0: empty; otherwise the row in kMeterValues plus 1
};
constexpr auto kKeyTable = [] {
  std::array<KeySlot, kKeySlots> table{};
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    const CodeKey key = KeyOf(kMeterValues[i].obis);
    std::size_t slot = SlotOf(key);
    while (table[slot].row != 0) slot = (slot + 1) % kKeySlots;
    table[slot] = {key, static_cast<std::uint8_t>(i + 1)};
  }
  return table;
}();

// The row of kMeterValues whose code is `key`, or kValueSlotCount.
std::size_t RowOf(const CodeKey& key) noexcept {
  for (std::size_t slot = SlotOf(key);; slot = (slot + 1) % kKeySlots) {
    const KeySlot& k = kKeyTable[slot];
    if (k.row == 0) return kValueSlotCount;
    if (k.key == key) return k.row - 1u;
  }
}

constexpr bool IsBlankOrControl(char c) noexcept {
  return static_cast<unsigned char>(c) <= 32;
}

std::string_view Trim(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The characters strictly between positions `open` and `close`; empty when
// either is missing or they are not in that order.
std::string_view Between(std::string_view s, std::size_t open, std::size_t close) noexcept {
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return {};
  }
  return s.substr(open + 1, close - open - 1);
}

// `value` with "." turned into ",", in `buf`.
std::string_view WithComma(std::string_view value, char (&buf)[block::kTextCapacity]) noexcept {
  const std::size_t n = std::min(value.size(), sizeof buf - 1);
  for (std::size_t i = 0; i < n; ++i) buf[i] = value[i] == '.' ? ',' : value[i];
  return {buf, n};
}

// `count` characters of `s` from the 1-based `first`, as many as there are.
std::string_view Piece(std::string_view s, std::size_t first, std::size_t count) noexcept {
  if (first > s.size()) return {};
  return s.substr(first - 1, count);
}

// YYMMDDhhmmssX becomes "DD-MM-20YY hh:mm X".
void AssignTime(FixedText& to, std::string_view stamp) noexcept {
  to.Assign(Piece(stamp, 5, 2));
  to.Append("-");
  to.Append(Piece(stamp, 3, 2));
  to.Append("-20");
  to.Append(Piece(stamp, 1, 2));
  to.Append(" ");
  to.Append(Piece(stamp, 7, 2));
  to.Append(":");
  to.Append(Piece(stamp, 9, 2));
  to.Append(" ");
  to.Append(Piece(stamp, 13, 1));
}

bool AllDigits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The common case without floating point: digits, at most one comma, up to 15
// significant digits and a result from 1e-4 to below 1e15. Moving the comma
// three places is exact, and within those bounds it is the text NumberText
// gives for the product. False for everything else.
bool ShiftThousand(std::string_view value, FixedText& out) noexcept {
  const std::size_t comma = value.find(',');
  const std::string_view int_part = value.substr(0, comma);
  const std::string_view frac_part =
      comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  if (int_part.empty() || !AllDigits(int_part) || !AllDigits(frac_part)) return false;
  if (comma != std::string_view::npos && frac_part.empty()) return false;

  // All digits, with the comma three places further right.
  char digits[block::kTextCapacity + 3];
  if (int_part.size() + std::max<std::size_t>(frac_part.size(), 3) > sizeof digits) return false;
  std::size_t n = 0;
  for (const char c : int_part) digits[n++] = c;
  for (const char c : frac_part) digits[n++] = c;
  while (n < int_part.size() + 3) digits[n++] = '0';
  const std::size_t point = int_part.size() + 3;

  std::size_t first = 0;
  while (first < n && digits[first] == '0') ++first;
  std::size_t last = n;
  while (last > point && digits[last - 1] == '0') --last;
  if (first == n) {
    out.Assign("0");
    return true;
  }
  if (last - first > 15) return false;                    // more than NumberText keeps
  if (first < point && point - first > 15) return false;  // 1e15 and up
  if (first >= point + 4) return false;                   // below 1e-4

  char text[40];
  std::size_t len = 0;
  if (first >= point) {
    text[len++] = '0';
  } else {
    for (std::size_t i = first; i < point; ++i) text[len++] = digits[i];
  }
  if (last > point) {
    text[len++] = ',';
    for (std::size_t i = point; i < last; ++i) text[len++] = digits[i];
  }
  out.Assign({text, len});
  return true;
}

void DecodeLine(std::string_view line, DecodedTelegram& out) noexcept {
  std::size_t first = 0;
  while (first < line.size() && IsBlankOrControl(line[first])) ++first;
  const std::string_view rest = line.substr(first);
  if (rest.empty() || rest[0] == '/' || rest[0] == '!') return;
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return;
  // A code with "=" in it matches no row; so the "=" that ends a line's
  // content is looked for only after a match.
  const std::size_t i = RowOf(KeyOf(rest.substr(0, open)));
  if (i == kValueSlotCount) return;
  const std::string_view content = Trim(rest.substr(0, rest.find('=', open + 1)));

  // A matched code holds no "*" or ")", so the value's end lies after the "(".
  const auto value_to = [&](char end_mark) {
    return Between(content, open, content.find(end_mark, open + 1));
  };
  FixedText& value = out.reading.values[i];
  switch (kMeterValues[i].scaling) {
    case Scaling::kAsSent:
      value.AssignReplacing(value_to('*'), '.', ',');
      break;
    case Scaling::kThousandfold: {
      char buf[block::kTextCapacity];
      if (!ThousandfoldText(WithComma(value_to('*'), buf), value)) {
        // No figure is made up for a value the meter did not send as a number.
        if (!out.bad_value) {
          out.bad_value = true;
          out.bad_line.Assign(content);
        }
        return;
      }
      break;
    }
    case Scaling::kBracket:
      value.Assign(value_to(')'));
      break;
    case Scaling::kTimeStamp:
      AssignTime(value, value_to(')'));
      break;
    case Scaling::kGasLine:
      value.AssignReplacing(value_to(')'), '.', ',');
      break;
  }
  out.found |= 1u << i;
}

// Where the closing "!" (blanks and control characters around it allowed)
// begins, so that the line loop can stop there; text.size() when the text
// does not end that way.
std::size_t EndMarkStart(std::string_view text) noexcept {
  std::size_t e = text.size();
  while (e > 0 && IsBlankOrControl(text[e - 1])) --e;
  if (e == 0 || text[e - 1] != '!') return text.size();
  std::size_t s = e - 1;
  while (s > 0 && IsBlankOrControl(text[s - 1])) --s;
  return s;
}

}  // namespace

bool ThousandfoldText(std::string_view value, FixedText& out) noexcept {
  if (ShiftThousand(value, out)) return true;
  double number = 0.0;
  if (!block::ParseDecimal(value, ',', number)) return false;
  out.Assign(block::NumberText(static_cast<block::Wide>(number) * 1000.0L, ',').view());
  return true;
}

std::array<std::string_view, kLoggedValueCount> LoggedValues(const MeterReading& r) noexcept {
  std::array<std::string_view, kLoggedValueCount> values{};
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    const int column = kMeterValues[i].log_column;
    if (column >= 0) values[static_cast<std::size_t>(column)] = r.values[i].view();
  }
  return values;
}

DecodedTelegram DecodeTelegram(std::string_view received) noexcept {
  DecodedTelegram out;
  for (FixedText& value : out.reading.values) value.Assign("0");

  const std::size_t end_mark = EndMarkStart(received);
  std::size_t pos = 0;
  // Each line ends in LF, with or without a CR before it; the text after the
  // last line end is a line of its own unless it is the closing "!".
  while (pos < received.size() && pos < end_mark) {
    if (received[pos] == '/') out.header_seen = true;
    std::size_t lf = received.find('\n', pos);
    if (lf == std::string_view::npos) lf = received.size();
    std::string_view line = received.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    DecodeLine(line, out);
    pos = lf + 1;
  }

  if (!out.header_seen) {
    out.found = 0;
    out.bad_value = false;
    out.bad_line.Clear();
  }
  return out;
}

}  // namespace tamrix::meter
