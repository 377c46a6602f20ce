#include "meter/telegram.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAMRIX_TELEGRAM_CLMUL 1
#endif

#include "core/block/number_text.h"
#include "meter/p1_lines.h"

namespace tamrix::meter {
namespace {

using namespace p1;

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

// The codes of kMeterValues (and of the totals that stand in for some rows)
// in a small open-addressed table, so that a line finds its row (or that it
// has none) with about one compare.
constexpr std::size_t kKeySlots = 64;
constexpr std::size_t SlotOf(const CodeKey& key) noexcept {
  const std::uint64_t mixed = (key.low ^ (key.high * 0x9E3779B97F4A7C15u)) * 0xFF51AFD7ED558CCDu;
  return static_cast<std::size_t>(mixed >> 58);  // 6 bits: kKeySlots
}
struct KeySlot {
  CodeKey key;
  std::uint8_t row = 0;  // 0: empty; otherwise the row in kMeterValues plus 1
  bool total = false;    // the key is the row's total, not its own code
};
constexpr auto kKeyTable = [] {
  std::array<KeySlot, kKeySlots> table{};
  const auto add = [&](std::string_view code, std::size_t row, bool total) {
    const CodeKey key = KeyOf(code);
    std::size_t slot = SlotOf(key);
    while (table[slot].row != 0) slot = (slot + 1) % kKeySlots;
    table[slot] = {key, static_cast<std::uint8_t>(row + 1), total};
  };
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    add(kMeterValues[i].obis, i, false);
    if (!kMeterValues[i].total.empty()) add(kMeterValues[i].total, i, true);
  }
  return table;
}();

// Where a code leads: a row of kMeterValues (as its own code or its total), or none.
struct RowMatch {
  std::size_t row = kValueSlotCount;  // kValueSlotCount: no row
  bool total = false;
};

RowMatch RowOf(const CodeKey& key) noexcept {
  for (std::size_t slot = SlotOf(key);; slot = (slot + 1) % kKeySlots) {
    const KeySlot& k = kKeyTable[slot];
    if (k.row == 0) return {};
    if (k.key == key) return {k.row - 1u, k.total};
  }
}

std::string_view Trim(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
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

// Index of the gas row: where the gas reading goes, whichever line carried it.
constexpr std::size_t kGasRow = [] {
  std::size_t row = 0;
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    if (kMeterValues[i].scaling == Scaling::kGasLine) row = i;
  }
  return row;
}();

// What the M-Bus lines of a DSMR 4/5 telegram said, per channel 0 to 9: the
// gas reading is chosen only once all lines are seen.
struct MbusChannels {
  std::uint16_t typed = 0;  // bit n: channel n has a device-type line
  std::uint16_t gas = 0;    // bit n: that line says 003, gas
  std::uint16_t m3 = 0;     // bit n: channel n has a reading in m3
  std::array<std::string_view, 10> reading{};
};

void DecodeMbusLine(std::string_view content, std::size_t open, unsigned channel, MbusLine kind,
                    MbusChannels& mbus) noexcept {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << channel);
  if (kind == MbusLine::kDeviceType) {
    const std::string_view type = Between(content, open, content.find(')', open + 1));
    // "003", also written "3" or "03".
    std::size_t lead = 0;
    while (lead + 1 < type.size() && type[lead] == '0') ++lead;
    mbus.typed |= bit;
    if (type.substr(lead) == "3") {
      mbus.gas |= bit;
    } else {
      mbus.gas &= static_cast<std::uint16_t>(~bit);
    }
    return;
  }
  // (time stamp)(value*m3): the second bracket's value, in m3 only.
  mbus.m3 &= static_cast<std::uint16_t>(~bit);
  const std::size_t first_close = content.find(')', open + 1);
  if (first_close == std::string_view::npos) return;
  const std::size_t second_open = content.find('(', first_close + 1);
  if (second_open == std::string_view::npos) return;
  const std::size_t second_close = content.find(')', second_open + 1);
  const std::string_view bracket = Between(content, second_open, second_close);
  const std::size_t star = bracket.find('*');
  if (star == std::string_view::npos || bracket.substr(star + 1) != "m3") return;
  mbus.m3 |= bit;
  mbus.reading[channel] = bracket.substr(0, star);
}

// The unit after "*", up to ")" or the content's end; empty without "*".
std::string_view UnitOf(std::string_view content, std::size_t open) noexcept {
  const std::size_t star = content.find('*', open + 1);
  if (star == std::string_view::npos) return {};
  const std::size_t close = content.find(')', star + 1);
  return content.substr(
      star + 1, close == std::string_view::npos ? std::string_view::npos : close - star - 1);
}

// The value of row `i` from its line's content (`open`: its first "("), by
// the row's rules, into `out`.
void DecodeRowValue(std::size_t i, std::string_view content, std::size_t open,
                    DecodedTelegram& out) noexcept {
  // Every search for the value's end starts after the "(", past any "*" of a
  // code's suffix.
  const auto value_to = [&](char end_mark) {
    return Between(content, open, content.find(end_mark, open + 1));
  };
  const MeterValue& row = kMeterValues[i];
  // The unit as sent decides the scale: a thousandth unit (Wh, W) is scaled
  // to the row's; any other unknown unit is taken as the row's and reported.
  bool milli = false;
  if (!row.unit.empty()) {
    const std::string_view unit = UnitOf(content, open);
    milli = !row.milli_unit.empty() && unit == row.milli_unit;
    if (!milli && !unit.empty() && unit != row.unit && out.fault == TelegramFault::kNone) {
      out.fault = TelegramFault::kOddUnit;
      out.fault_line.Assign(content);
    }
  }
  FixedText& value = out.reading.values[i];
  const auto bad = [&] {
    // No figure is made up for a value the meter did not send as a number.
    if (out.fault != TelegramFault::kBadValue) {
      out.fault = TelegramFault::kBadValue;
      out.fault_line.Assign(content);
    }
  };
  switch (row.scaling) {
    case Scaling::kAsSent:
      if (milli) {
        char buf[block::kTextCapacity];
        double number = 0.0;
        if (!block::ParseDecimal(WithComma(value_to('*'), buf), ',', number)) return bad();
        value.Assign(block::NumberText(static_cast<block::Wide>(number) / 1000.0L, ',').view());
      } else {
        value.AssignReplacing(value_to('*'), '.', ',');
      }
      break;
    case Scaling::kThousandfold: {
      char buf[block::kTextCapacity];
      const std::string_view sent = WithComma(value_to('*'), buf);
      if (milli) {
        double number = 0.0;
        if (!block::ParseDecimal(sent, ',', number)) return bad();
        value.Assign(block::NumberText(static_cast<block::Wide>(number), ',').view());
      } else if (!ThousandfoldText(sent, value)) {
        return bad();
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

// What the lines of a telegram leave to be settled once all are read.
struct Pending {
  MbusChannels mbus;
  std::uint32_t own_line = 0;  // bit i: a line with row i's own code came
  // Per row, the last line of its total and where its "(" is; used only
  // when no line of the row's own code came, whatever the order of the two.
  std::array<std::string_view, kValueSlotCount> total{};
  std::array<std::size_t, kValueSlotCount> total_open{};
};

void DecodeLine(std::string_view line, DecodeOptions options, Pending& pending,
                DecodedTelegram& out) noexcept {
  const std::string_view rest = WithoutLeadingBlanks(line);
  if (rest.empty() || rest[0] == '/' || rest[0] == '!') return;
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return;
  // A code with "=" in it matches no row; so the "=" that ends a line's
  // content is looked for only after a match.
  const std::string_view code = CodeOf(rest.substr(0, open));
  const RowMatch match = RowOf(KeyOf(code));
  if (match.row == kValueSlotCount) {
    unsigned channel = 0;
    MbusLine kind{};
    if (options.dsmr45 && ParseMbusCode(code, channel, kind)) {
      DecodeMbusLine(Trim(rest.substr(0, rest.find('=', open + 1))), open, channel, kind,
                     pending.mbus);
    }
    return;
  }
  const std::string_view content = Trim(rest.substr(0, rest.find('=', open + 1)));
  if (match.total) {
    pending.total[match.row] = content;
    pending.total_open[match.row] = open;
    return;
  }
  pending.own_line |= 1u << match.row;
  DecodeRowValue(match.row, content, open, out);
}

// A total goes where its row's own line would have, when the telegram had none.
void TakeTotals(const Pending& pending, DecodedTelegram& out) noexcept {
  for (std::size_t i = 0; i < kValueSlotCount; ++i) {
    if ((pending.own_line >> i & 1u) == 0 && !pending.total[i].empty()) {
      DecodeRowValue(i, pending.total[i], pending.total_open[i], out);
    }
  }
}

// The reading of the lowest M-Bus channel with a reading in m3 that is a gas
// meter (device type 003), where the telegram says what its devices are.
void TakeMbusGas(const MbusChannels& mbus, DecodedTelegram& out) noexcept {
  const std::uint16_t candidates = mbus.typed != 0 ? (mbus.m3 & mbus.gas) : mbus.m3;
  if (candidates == 0) return;
  const auto channel = static_cast<std::size_t>(std::countr_zero(candidates));
  out.reading.values[kGasRow].AssignReplacing(mbus.reading[channel], '.', ',');
  out.found |= 1u << kGasRow;
}

// CRC16/ARC tables for sixteen bytes a step ("slicing by 16"): row 0 is the
// classic byte table, row k the effect of a byte followed by k zero bytes.
constexpr std::size_t kCrcSlice = 16;
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint16_t, 256>, kCrcSlice> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    t[0][b] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t k = 1; k < kCrcSlice; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned prev = t[k - 1][b];
      t[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ t[0][prev & 0xFFu]);
    }
  }
  return t;
}();

// The CRC contribution of the eight bytes of `w` (little-endian) followed by
// `after` more bytes.
inline std::uint32_t CrcOfWord(std::uint64_t w, std::size_t after) noexcept {
  const auto& t = kCrcTables;
  const auto byte = [w](unsigned i) { return static_cast<std::size_t>((w >> (8 * i)) & 0xFFu); };
  return static_cast<std::uint32_t>(t[after + 7][byte(0)] ^ t[after + 6][byte(1)] ^
                                    t[after + 5][byte(2)] ^ t[after + 4][byte(3)] ^
                                    t[after + 3][byte(4)] ^ t[after + 2][byte(5)] ^
                                    t[after + 1][byte(6)] ^ t[after][byte(7)]);
}

// `crc` continued over `n` bytes from `p`, one at a time.
std::uint32_t CrcBytes(std::uint32_t crc, const char* p, std::size_t n) noexcept {
  for (; n > 0; --n, ++p) {
    crc = (crc >> 8) ^ kCrcTables[0][(crc ^ static_cast<unsigned char>(*p)) & 0xFFu];
  }
  return crc;
}

#ifdef TAMRIX_TELEGRAM_CLMUL
// x^n modulo the CRC16 polynomial x^16 + x^15 + x^2 + 1.
constexpr std::uint32_t XPowerMod(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if ((r & 0x10000u) != 0) r ^= 0x18005u;
  }
  return r;
}
// A remainder in the reflected order of a 64-bit lane: x^j on bit 63 - j.
constexpr std::uint64_t Reflected(std::uint32_t remainder) {
  std::uint64_t out = 0;
  for (unsigned j = 0; j < 16; ++j) {
    if (((remainder >> j) & 1u) != 0) out |= std::uint64_t{1} << (63 - j);
  }
  return out;
}
// Folding a 128-bit remainder over the next 16 bytes: its first eight bytes
// move up by x^192, its last eight by x^128; the carry-less product of two
// reflected lanes comes out one place higher already, hence one x less.
constexpr std::uint64_t kFoldFirst = Reflected(XPowerMod(192 - 1));
constexpr std::uint64_t kFoldLast = Reflected(XPowerMod(128 - 1));

// The CRC of `blocks` (at least one) 16-byte blocks from `p`, by carry-less
// folding: the folded block has the same remainder as all of them.
__attribute__((target("pclmul,sse2"))) std::uint32_t FoldedCrc(const char* p,
                                                               std::size_t blocks) noexcept {
  const __m128i k =
      _mm_set_epi64x(static_cast<long long>(kFoldLast), static_cast<long long>(kFoldFirst));
  __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  for (std::size_t i = 1; i < blocks; ++i) {
    p += 16;
    const __m128i first = _mm_clmulepi64_si128(r, k, 0x00);
    const __m128i last = _mm_clmulepi64_si128(r, k, 0x11);
    r = _mm_xor_si128(_mm_xor_si128(first, last),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  char folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), r);
  return CrcBytes(0, folded, sizeof folded);
}

bool HasClmul() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return has;
}
#endif

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What the text after "!" says of the bytes from `header` to the "!" at `bang`.
// The CRC is what comes before the line end or the next telegram's "/".
CrcCheck CheckCrc(std::string_view text, std::size_t header, std::size_t bang) noexcept {
  std::string_view sent = text.substr(bang + 1);
  sent = Trim(sent.substr(0, sent.find_first_of("\r\n/")));
  if (sent.empty()) return CrcCheck::kAbsent;
  // Some meters drop the leading zeros ("!B9F" for 0B9F): the number counts.
  if (sent.size() > 4) return CrcCheck::kMismatch;
  unsigned value = 0;
  for (const char c : sent) {
    const int d = HexDigit(c);
    if (d < 0) return CrcCheck::kMismatch;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return TelegramCrc(text.substr(header, bang - header + 1)) == value ? CrcCheck::kPassed
                                                                      : CrcCheck::kMismatch;
}

// The first version of the P1 output that ends every telegram with a CRC.
constexpr unsigned kFirstVersionWithCrc = 40;

// Whether `telegram` has a version line ("1-3:0.2.8(50)") of a version that
// carries a CRC.
bool DeclaresCrc(std::string_view telegram) noexcept {
  constexpr std::string_view kVersionCode = "1-3:0.2.8";
  for (std::size_t pos = 0; pos < telegram.size();) {
    std::size_t lf = telegram.find('\n', pos);
    if (lf == std::string_view::npos) lf = telegram.size();
    const std::string_view line = WithoutLeadingBlanks(telegram.substr(pos, lf - pos));
    pos = lf + 1;
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos || CodeOf(line.substr(0, open)) != kVersionCode) continue;
    const std::string_view version = Between(line, open, line.find(')', open + 1));
    if (version.empty() || !AllDigits(version)) continue;
    unsigned number = 0;
    for (const char c : version) {
      number = number * 10 + static_cast<unsigned>(c - '0');
      if (number >= kFirstVersionWithCrc) return true;
    }
  }
  return false;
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

std::uint16_t TelegramCrc(std::string_view bytes) noexcept {
  std::uint32_t crc = 0;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
#ifdef TAMRIX_TELEGRAM_CLMUL
  // A telegram is hundreds of bytes: folding 16 of them in two multiplies
  // beats any table. The start value is 0, so the fold needs no seed.
  if (n >= 32 && HasClmul()) {
    const std::size_t blocks = n / 16;
    crc = FoldedCrc(p, blocks);
    p += blocks * 16;
    n -= blocks * 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // The CRC is reflected: it meets the first two bytes of each step, and
    // the two words' lookups do not wait for each other.
    for (; n >= kCrcSlice; n -= kCrcSlice, p += kCrcSlice) {
      std::uint64_t w0, w1;
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + 8, 8);
      crc = CrcOfWord(w0 ^ crc, 8) ^ CrcOfWord(w1, 0);
    }
  }
  return static_cast<std::uint16_t>(CrcBytes(crc, p, n));
}

DecodedTelegram DecodeTelegram(std::string_view received, DecodeOptions options) noexcept {
  DecodedTelegram out;
  for (FixedText& value : out.reading.values) value.Assign("0");

  if (options.dsmr45) {
    // The header's "/" opens what the CRC covers, the first "!" after it ends
    // it; the lines are read up to that "!" only.
    std::size_t header = received.empty() || received[0] == '/' ? 0 : received.find("\n/");
    if (header != std::string_view::npos && !received.empty()) {
      if (received[header] != '/') ++header;
      const std::size_t bang = received.find('!', header);
      if (bang != std::string_view::npos) out.crc = CheckCrc(received, header, bang);
      // DSMR 4 and later always send the CRC: a telegram that says it is one
      // (in its text up to "!", or all of it without one) and came without a
      // CRC is not trusted either.
      if (out.crc == CrcCheck::kAbsent && DeclaresCrc(received.substr(header, bang - header))) {
        out.crc = CrcCheck::kMismatch;
      }
      if (out.crc == CrcCheck::kMismatch) {
        out.fault = TelegramFault::kCrcMismatch;
        return out;
      }
      if (bang != std::string_view::npos) received = received.substr(0, bang + 1);
    }
  }
  Pending pending;
  bool header_seen = false;

  const std::size_t end_mark = EndMarkStart(received);
  std::size_t pos = 0;
  // Each line ends in LF, with or without a CR before it; the text after the
  // last line end is a line of its own unless it is the closing "!".
  while (pos < received.size() && pos < end_mark) {
    if (received[pos] == '/') header_seen = true;
    std::size_t lf = received.find('\n', pos);
    if (lf == std::string_view::npos) lf = received.size();
    std::string_view line = received.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    DecodeLine(line, options, pending, out);
    pos = lf + 1;
  }
  TakeTotals(pending, out);
  if (options.dsmr45) TakeMbusGas(pending.mbus, out);

  if (!header_seen) {
    out.fault = TelegramFault::kNoHeader;
    out.fault_line.Clear();
    out.found = 0;
    out.crc = CrcCheck::kAbsent;
  } else if (out.found == 0 && out.fault != TelegramFault::kBadValue) {
    out.fault = TelegramFault::kNoValues;
    out.fault_line.Clear();
  }
  return out;
}

}  // namespace tamrix::meter
