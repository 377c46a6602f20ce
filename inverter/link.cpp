#include "inverter/link.h"

#include <cstdio>

#include "core/block/number_text.h"

namespace tamrix::inverter {

RequestFrame ComposeRequestFrame(std::uint32_t serial) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(serial));
  const std::string_view h(hex, 8);
  const auto byte = [&](std::size_t pos) {
    return static_cast<std::uint8_t>(HexTextToInt(h.substr(pos, 2)));
  };
  const std::uint8_t s0 = byte(6), s1 = byte(4), s2 = byte(2), s3 = byte(0);
  const unsigned sum = 115u + 2u * (unsigned{s0} + s1 + s2 + s3);
  return {0x68, 0x02, 0x40, 0x30, s0,
          s1,   s2,   s3,   s0,   s1,
          s2,   s3,   0x01, 0x00, static_cast<std::uint8_t>(sum & 0xFFu),
          0x16};
}

std::int32_t HexTextToInt(std::string_view text) noexcept {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    std::uint32_t digit = 0;
    if (c >= '1' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    value = value * 16 + digit;
  }
  return static_cast<std::int32_t>(value);
}

double ReadWordBE(const ReplyBuffer& reply, std::size_t offset, int divisor) noexcept {
  const unsigned v = (unsigned{reply[offset]} << 8) | reply[offset + 1];
  return static_cast<double>(v) / divisor;
}

double ReadLongBE(const ReplyBuffer& reply, std::size_t offset, int divisor) noexcept {
  const std::uint32_t v = (std::uint32_t{reply[offset]} << 24) |
                          (std::uint32_t{reply[offset + 1]} << 16) |
                          (std::uint32_t{reply[offset + 2]} << 8) | reply[offset + 3];
  return static_cast<double>(v) / divisor;
}

std::string_view ReplyChars(const ReplyBuffer& reply, std::size_t first,
                            std::size_t last) noexcept {
  return {reinterpret_cast<const char*>(reply.data()) + first, last - first + 1};
}

namespace {
constexpr std::uint8_t kStart = 0x68;
constexpr std::uint8_t kEnd = 0x16;
constexpr std::size_t kFrameOverhead = 14;  // start, length, 2 control, 2 x 4 serial, check, end
// The last decoded field is the 4-byte running time at offset 75.
constexpr std::size_t kDecodedBytes = 79;
}  // namespace

std::size_t ExpectedFrameSize(std::span<const std::uint8_t> received) noexcept {
  if (received.size() < 2 || received[0] != kStart) return 0;
  return std::size_t{received[1]} + kFrameOverhead;
}

FrameCheck CheckDataFrame(std::span<const std::uint8_t> r) noexcept {
  if (r.empty()) return FrameCheck::kEmpty;
  if (r[0] != kStart) return FrameCheck::kNoStartByte;
  const std::size_t size = ExpectedFrameSize(r);
  if (size == 0 || r.size() < size) return FrameCheck::kIncomplete;
  if ((r[2] != 0x41 && r[2] != 0x51) || r[3] != 0xB0) return FrameCheck::kNotDataFrame;
  unsigned sum = 0;
  for (std::size_t i = 1; i <= size - 3; ++i) sum += r[i];
  if ((sum & 0xFFu) != r[size - 2]) return FrameCheck::kBadCheckByte;
  if (r[size - 1] != kEnd) return FrameCheck::kBadEndByte;
  if (size < kDecodedBytes) return FrameCheck::kTooShort;
  return FrameCheck::kOk;
}

std::string_view SerialText(const ReplyBuffer& reply) noexcept {
  const std::string_view all = ReplyChars(reply, 15, 30);
  return all.substr(0, all.find('\0'));
}

void DecodeReading(const ReplyBuffer& reply, char separator, InverterReading& out) noexcept {
  const auto put = [separator](block::FixedText& text, double value) {
    text.Assign(block::NumberText(value, separator).view());
  };
  put(out.Tmp, ReadWordBE(reply, 31, 10));
  put(out.VPV, ReadWordBE(reply, 33, 10));
  put(out.IPV, ReadWordBE(reply, 39, 10));
  put(out.IAC, ReadWordBE(reply, 45, 10));
  put(out.VAC, ReadWordBE(reply, 51, 10));
  put(out.PAC, ReadWordBE(reply, 59, 1));
  put(out.Etdy, ReadWordBE(reply, 69, 100));
  put(out.Etot, ReadLongBE(reply, 71, 10));
  put(out.UpT, ReadLongBE(reply, 75, 10));
}

}  // namespace tamrix::inverter
