/*
 * Builds the byte frames a simulated inverter logger exchanges: the fixed 16-byte request and the
 * data and text reply frames. Each reply starts in FrameHead, which writes the 12 header bytes and
 * zero-fills the payload. The builder then writes its fields at absolute offsets. FrameTail runs
 * last because the check byte covers the finished payload. Numeric fields pass through Scaled, so
 * each value lands as a rounded, clamped, unsigned big-endian integer.
 */
#include "sim/inverter_frame.h"

#include <algorithm>
#include <cmath>

namespace tamrix::sim {
namespace {
// 241, so that the whole frame, payload plus 14 overhead bytes, stays within 255 bytes.
constexpr std::size_t kMaxPayload = 255 - kFrameOverhead;

// Absolute offsets of the data frame fields.
constexpr std::size_t kSerialText = 15;
// The firmware texts sit past the 85-byte minimum payload, at 97..116 and 117..136, so
// BuildDataFrame writes them only for payloads of 125 bytes or more.
constexpr std::size_t kFirmwareMain = 97;
constexpr std::size_t kFirmwareSlave = 117;
constexpr std::size_t kFirmwareWidth = 20;

// Rounds value times factor and clamps it to [0, max]; negative, zero and NaN give 0. Example:
// 50.02 Hz with factor 100 gives 5002, and 70000 W into a word gives 65535.
std::uint32_t Scaled(double value, double factor, std::uint32_t max) {
  const double v = std::round(value * factor);
  if (!(v > 0)) return 0;  // also NaN
  if (v >= static_cast<double>(max)) return max;
  return static_cast<std::uint32_t>(v);
}

// High byte first: 5002 becomes 0x13 0x8A.
void PutWord(Bytes& f, std::size_t at, double value, double factor) {
  const std::uint32_t v = Scaled(value, factor, 0xFFFF);
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v);
}

// Most significant byte first: 12861.9 kWh x10 = 128619 becomes 00 01 F6 6B.
void PutLong(Bytes& f, std::size_t at, double value, double factor) {
  const std::uint32_t v = Scaled(value, factor, 0xFFFFFFFFu);
  for (std::size_t i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Copies at most width bytes and leaves the rest of the field as it was, so the padding is
// whatever the frame held there (zeros from FrameHead).
void PutText(Bytes& f, std::size_t at, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  std::copy_n(text.begin(), n, f.begin() + static_cast<std::ptrdiff_t>(at));
}

// Start, length, control, serial twice; the payload follows at 12.
Bytes FrameHead(std::uint32_t serial, std::size_t payload_length, std::uint8_t control,
                std::uint8_t kind) {
  // Bytes 0..3; the length byte counts only the payload. The serial follows least significant byte
  // first, at 4..7 and again at 8..11.
  Bytes f{0x68, static_cast<std::uint8_t>(payload_length), control, kind};
  for (int twice = 0; twice < 2; ++twice) {
    for (std::size_t i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  }
  // Zero-fills the payload and reserves the check and end bytes: a payload of 85 gives a 99-byte
  // frame.
  f.resize(payload_length + kFrameOverhead, 0);
  return f;
}

void FrameTail(Bytes& f) {
  // The check byte covers every byte after the start byte: from the length byte through the last
  // payload byte.
  const std::size_t check = f.size() - 2;
  f[check] = CheckByte(f, 1, check - 1);
  f[check + 1] = 0x16;
}
}  // namespace

std::uint8_t CheckByte(const Bytes& frame, std::size_t first, std::size_t last) {
  unsigned sum = 0;
  // Stops at the end of the frame if last lies beyond it; first greater than last gives 0. Only
  // the low byte of the sum is kept.
  for (std::size_t i = first; i <= last && i < frame.size(); ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum);
}

Bytes ComposeRequest(std::uint32_t serial) {
  // Same head as a reply but with the two payload bytes 0x01 0x00 at 12..13, so the result is
  // always 16 bytes.
  Bytes f{0x68, 0x02, 0x40, 0x30};
  for (int twice = 0; twice < 2; ++twice) {
    for (std::size_t i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  }
  f.push_back(0x01);
  f.push_back(0x00);
  f.push_back(CheckByte(f, 1, 13));
  f.push_back(0x16);
  return f;
}

Bytes BuildDataFrame(std::uint32_t serial, const InverterValues& v, std::size_t payload_length,
                     std::uint8_t control) {
  // A length outside 85..241 is clamped, so the fixed fields below always fit.
  const std::size_t length = std::clamp(payload_length, kMinDataPayload, kMaxPayload);
  Bytes f = FrameHead(serial, length, control, kControlData);
  // Fields this logger model leaves unused read 0xFF, as in real captures.
  std::fill(f.begin() + 31, f.begin() + 79, 0xFF);
  f[12] = 0x81;
  f[13] = 0x02;
  f[14] = 0x01;
  // Clears the 16-byte serial text field so a shorter serial_text ends in zeros.
  std::fill_n(f.begin() + kSerialText, 16, 0);
  PutText(f, kSerialText, v.serial_text, 16);
  PutWord(f, 31, v.temperature, 10);
  PutWord(f, 33, v.pv_voltage, 10);
  PutWord(f, 35, v.pv2_voltage, 10);
  PutWord(f, 39, v.pv_current, 10);
  PutWord(f, 41, v.pv2_current, 10);
  PutWord(f, 45, v.ac_current, 10);
  PutWord(f, 51, v.ac_voltage, 10);
  PutWord(f, 57, v.frequency, 100);
  PutWord(f, 59, v.ac_power, 1);
  PutWord(f, 69, v.energy_today, 100);
  PutLong(f, 71, v.energy_total, 10);
  PutLong(f, 75, v.running_hours, 10);
  // Eight fixed bytes at 79..86, inside the minimum payload, which ends at offset 96.
  static constexpr std::uint8_t kStatusTail[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  std::copy(std::begin(kStatusTail), std::end(kStatusTail), f.begin() + 79);
  // length + 12 is the offset just past the payload; a payload of 125 gives 137, the end of the
  // second firmware field.
  if (length + 12 >= kFirmwareSlave + kFirmwareWidth) {
    PutText(f, kFirmwareMain, v.firmware_main, kFirmwareWidth);
    PutText(f, kFirmwareSlave, v.firmware_slave, kFirmwareWidth);
  }
  FrameTail(f);
  return f;
}

Bytes BuildTextFrame(std::uint32_t serial, std::string_view text, std::uint8_t control) {
  // Text beyond 241 bytes is cut off; an empty text gives a frame of only the 14 overhead bytes.
  const std::size_t length = std::min(text.size(), kMaxPayload);
  Bytes f = FrameHead(serial, length, control, kControlText);
  PutText(f, 12, text, length);
  FrameTail(f);
  return f;
}

}  // namespace tamrix::sim
