#include "meter/telegram.h"

#include <algorithm>

#include "core/block/number_text.h"

namespace tamrix::meter {
namespace {

using Field = FixedText MeterReading::*;

// Slot order, 10 to 30.
constexpr std::array<Field, kValueSlotCount> kSlotFields = {
    &MeterReading::M181,  &MeterReading::M182,  &MeterReading::M281,  &MeterReading::M282,
    &MeterReading::M170,  &MeterReading::M270,  &MeterReading::M3270, &MeterReading::M5270,
    &MeterReading::M7270, &MeterReading::M3170, &MeterReading::M5170, &MeterReading::M7170,
    &MeterReading::M2170, &MeterReading::M4170, &MeterReading::M6170, &MeterReading::M2270,
    &MeterReading::M4270, &MeterReading::M6270, &MeterReading::Tar,   &MeterReading::Time,
    &MeterReading::Gas,
};
constexpr std::size_t kTarIndex = 18;
constexpr std::size_t kTimeIndex = 19;
constexpr std::size_t kGasIndex = 20;

struct ValueCode {
  std::string_view code;
  bool times_1000;  // kW on the wire, W on the pin
};

// Index i feeds slot kFirstValueSlot + i; the first matching code applies.
constexpr std::array<ValueCode, 18> kValueCodes = {{
    {"1-0:1.8.1", false},
    {"1-0:1.8.2", false},
    {"1-0:2.8.1", false},
    {"1-0:2.8.2", false},
    {"1-0:1.7.0", true},
    {"1-0:2.7.0", true},
    {"1-0:32.7.0", false},
    {"1-0:52.7.0", false},
    {"1-0:72.7.0", false},
    {"1-0:31.7.0", false},
    {"1-0:51.7.0", false},
    {"1-0:71.7.0", false},
    {"1-0:21.7.0", true},
    {"1-0:41.7.0", true},
    {"1-0:61.7.0", true},
    {"1-0:22.7.0", true},
    {"1-0:42.7.0", true},
    {"1-0:62.7.0", true},
}};

// Known to the block but not shown: their lines are passed over before any match.
constexpr std::array<std::string_view, 12> kUnusedCodes = {
    "1-3:0.2.8",   "0-0:96.1.1",  "0-0:96.7.21", "0-0:96.7.9",  "1-0:99.97.0", "1-0:32.32.0",
    "1-0:52.32.0", "1-0:72.32.0", "1-0:32.36.0", "1-0:52.36.0", "1-0:72.36.0", "0-0:96.13.0",
};

constexpr std::string_view kTariffCode = "0-0:96.14.0";
constexpr std::string_view kTimeCode = "0-0:1.0.0";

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
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(code[i]));
    if (i < 8) {
      key.low |= byte << (8 * i);
    } else {
      key.high |= byte << (8 * (i - 8));
    }
  }
  key.high |= std::uint64_t{code.size()} << 56;
  return key;
}

template <std::size_t N>
constexpr std::array<CodeKey, N> KeysOf(const std::array<std::string_view, N>& codes) noexcept {
  std::array<CodeKey, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = KeyOf(codes[i]);
  return keys;
}

constexpr std::array<CodeKey, kValueCodes.size()> kValueKeys = [] {
  std::array<CodeKey, kValueCodes.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = KeyOf(kValueCodes[i].code);
  return keys;
}();
constexpr auto kUnusedKeys = KeysOf(kUnusedCodes);
constexpr CodeKey kTariffKey = KeyOf(kTariffCode);
constexpr CodeKey kTimeKey = KeyOf(kTimeCode);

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

void AssignWithComma(FixedText& to, std::string_view value) noexcept {
  char text[block::kTextCapacity];
  const std::size_t n = std::min(value.size(), sizeof text - 1);
  for (std::size_t i = 0; i < n; ++i) text[i] = value[i] == '.' ? ',' : value[i];
  to.Assign({text, n});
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

bool IsUnused(const CodeKey& code) noexcept {
  for (const CodeKey& unused : kUnusedKeys) {
    if (code == unused) return true;
  }
  return false;
}

void DecodeLine(std::string_view line, DecodedTelegram& out) noexcept {
  // A line's content ends at its first "="; the rest of it is never looked at.
  const std::string_view content = Trim(line.substr(0, line.find('=')));
  if (content.empty() || content[0] == '/' || content[0] == '!') return;
  const std::size_t open = content.find('(');
  if (open == std::string_view::npos) return;
  const std::size_t star = content.find('*');
  const std::size_t close = content.find(')');

  const std::string_view code = content.substr(0, open);
  const CodeKey key = KeyOf(code);
  if (IsUnused(key)) return;
  const std::string_view unit_value = Between(content, open, star);
  const std::string_view bracket_value = Between(content, open, close);

  for (std::size_t i = 0; i < kValueKeys.size(); ++i) {
    if (key != kValueKeys[i]) continue;
    FixedText& value = out.reading.*kSlotFields[i];
    if (!kValueCodes[i].times_1000) {
      AssignWithComma(value, unit_value);
      out.found |= 1u << i;
      break;
    }
    FixedText comma_text;
    AssignWithComma(comma_text, unit_value);
    if (!ThousandfoldText(comma_text.view(), value)) {
      // No figure is made up for a value the meter did not send as a number.
      if (!out.bad_value) {
        out.bad_value = true;
        out.bad_line.Assign(content);
      }
      break;
    }
    out.found |= 1u << i;
    break;
  }

  if (key == kTariffKey) {
    out.reading.Tar.Assign(bracket_value);
    out.found |= 1u << kTarIndex;
  }
  if (key == kTimeKey) {
    AssignTime(out.reading.Time, bracket_value);
    out.found |= 1u << kTimeIndex;
  }
  // DSMR 2.2 and 3.0 send the gas reading alone, on the line after the gas meter's line.
  if (content[0] == '(') {
    AssignWithComma(out.reading.Gas, bracket_value);
    out.found |= 1u << kGasIndex;
  }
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

const FixedText& SlotValue(const MeterReading& reading, std::size_t index) noexcept {
  return reading.*kSlotFields[index];
}

std::array<std::string_view, kLoggedValueCount> LoggedValues(const MeterReading& r) noexcept {
  return {r.M181.view(),  r.M182.view(),  r.M281.view(),  r.M282.view(),  r.M170.view(),
          r.M270.view(),  r.M3270.view(), r.M5270.view(), r.M7270.view(), r.M3170.view(),
          r.M5170.view(), r.M7170.view(), r.M2170.view(), r.M4170.view(), r.M6170.view(),
          r.M2270.view(), r.M4270.view(), r.M6270.view(), r.Gas.view(),   r.Tar.view()};
}

DecodedTelegram DecodeTelegram(std::string_view received) noexcept {
  DecodedTelegram out;
  for (const Field field : kSlotFields) (out.reading.*field).Assign("0");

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
