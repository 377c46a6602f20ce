// The inverter logger's wire format: the 16-byte request and the reply frame.
// Pure functions over bytes; the poll in poll.cpp only gathers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/block/text.h"

namespace tamrix::inverter {

using RequestFrame = std::array<std::uint8_t, 16>;

/// The request for the logger whose inverter has serial number `serial`
/// (0 to 2147483647): 68 02 40 30, the serial LSB first twice, 01 00, check, 16.
RequestFrame ComposeRequestFrame(std::uint32_t serial);

/// The value of a text of hexadecimal digits; characters that are not
/// hexadecimal digits add nothing but still take a place. For texts of at most
/// eight characters whose value fits 31 bits (the request frame passes two).
std::int32_t HexTextToInt(std::string_view text) noexcept;

/// Room for the longest frame a logger can send: length byte 255 plus 14.
inline constexpr std::size_t kReplyCapacity = 255 + 14;
using ReplyBuffer = std::array<std::uint8_t, kReplyCapacity>;

/// Big-endian unsigned fields of the reply, divided in floating point.
double ReadWordBE(const ReplyBuffer& reply, std::size_t offset, int divisor) noexcept;
double ReadLongBE(const ReplyBuffer& reply, std::size_t offset, int divisor) noexcept;
/// Bytes `first` to `last` inclusive as characters, zero bytes included.
std::string_view ReplyChars(const ReplyBuffer& reply, std::size_t first, std::size_t last) noexcept;

/// Bytes the frame starting at reply[0] occupies when complete (its length
/// byte plus 14), or 0 while fewer than two bytes or no start byte are there.
std::size_t ExpectedFrameSize(std::span<const std::uint8_t> received) noexcept;

/// Why a reply cannot be decoded; kOk for a complete, intact data frame that
/// holds every decoded field.
enum class FrameCheck {
  kOk,
  kEmpty,
  kNoStartByte,
  kIncomplete,
  kNotDataFrame,  // a text frame, or unknown control bytes
  kBadCheckByte,
  kBadEndByte,
  kTooShort,  // intact, but ends before the last decoded field
};
FrameCheck CheckDataFrame(std::span<const std::uint8_t> received) noexcept;

/// The nine measurement texts, in output order, as one successful poll left them.
struct InverterReading {
  block::FixedText Tmp, Etdy, PAC, VAC, IAC, VPV, IPV, Etot, UpT;
};

/// The serial-number text: offsets 15 to 30, ending at the first zero byte.
std::string_view SerialText(const ReplyBuffer& reply) noexcept;

/// Decodes the measurements of a data frame into texts with `separator`.
void DecodeReading(const ReplyBuffer& reply, char separator, InverterReading& out) noexcept;

}  // namespace tamrix::inverter
