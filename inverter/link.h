// The inverter logger's wire format: the 16-byte request and the reply frame.
// Pure functions over bytes; the poll in poll.cpp only gathers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/block/text.h"
#include "inverter/request.h"
#include "inverter/values.h"

namespace tamrix::inverter {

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

/// The field of `value` in the reply, divided by its divisor.
double ReadValue(const ReplyBuffer& reply, const InverterValue& value) noexcept;

/// The serial-number text: offsets 15 to 30, ending at the first zero byte.
std::string_view SerialText(const ReplyBuffer& reply) noexcept;

/// Decodes every row of kInverterValues of a data frame into texts with `separator`.
void DecodeReading(const ReplyBuffer& reply, char separator, InverterReading& out) noexcept;

}  // namespace tamrix::inverter
