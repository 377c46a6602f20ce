/*
 * Decodes the logger's reply bytes. ExpectedFrameSize gives a frame's full length from its length
 * byte, and CheckDataFrame validates a received frame check by check. The readers then take
 * big-endian fields, the serial text and every row of kInverterValues out of a buffer that passed.
 */
#include "inverter/link.h"

#include "core/block/number_text.h"

namespace tamrix::inverter {

// Bytes 0x01 0x2C, for example, give 300; with divisor 10 the result is 30.0.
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
}  // namespace

std::size_t ExpectedFrameSize(std::span<const std::uint8_t> received) noexcept {
  if (received.size() < 2 || received[0] != kStart) return 0;
  // A length byte of 78, for example, gives a 92-byte frame.
  return std::size_t{received[1]} + kFrameOverhead;
}

FrameCheck CheckDataFrame(std::span<const std::uint8_t> r) noexcept {
  if (r.empty()) return FrameCheck::kEmpty;
  if (r[0] != kStart) return FrameCheck::kNoStartByte;
  const std::size_t size = ExpectedFrameSize(r);
  // Only the first `size` bytes are judged; anything received after the frame is ignored.
  if (size == 0 || r.size() < size) return FrameCheck::kIncomplete;
  if ((r[2] != 0x41 && r[2] != 0x51) || r[3] != 0xB0) return FrameCheck::kNotDataFrame;
  unsigned sum = 0;
  // The check byte is the low 8 bits of the sum of the bytes from the length byte up to the one
  // before the check byte.
  for (std::size_t i = 1; i <= size - 3; ++i) sum += r[i];
  if ((sum & 0xFFu) != r[size - 2]) return FrameCheck::kBadCheckByte;
  if (r[size - 1] != kEnd) return FrameCheck::kBadEndByte;
  // An intact frame must still reach kDecodedBytes before any field is read from it.
  if (size < kDecodedBytes) return FrameCheck::kTooShort;
  return FrameCheck::kOk;
}

std::string_view SerialText(const ReplyBuffer& reply) noexcept {
  const std::string_view all = ReplyChars(reply, kSerialFirst, kSerialLast);
  // Without a zero byte, find gives npos and the whole field is kept.
  return all.substr(0, all.find('\0'));
}

double ReadValue(const ReplyBuffer& reply, const InverterValue& value) noexcept {
  return value.width == 4 ? ReadLongBE(reply, value.offset, value.divisor)
                          : ReadWordBE(reply, value.offset, value.divisor);
}

void DecodeReading(const ReplyBuffer& reply, char separator, InverterReading& out) noexcept {
  for (const InverterValue& v : kInverterValues) {
    (out.*v.text).Assign(block::NumberText(ReadValue(reply, v), separator).view());
  }
}

}  // namespace tamrix::inverter
