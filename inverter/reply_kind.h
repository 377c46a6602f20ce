// What a logger's reply is, in the words a setup check needs: a data frame,
// a text frame (with its text), or something else. Narrow on purpose: a
// setup check (tamrix-host check --probe) asks this and never the block's
// poll or its decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamrix::inverter {

enum class ReplyKind {
  kNothing,     ///< no byte
  kIncomplete,  ///< the start of a frame; more bytes are due
  kDataFrame,   ///< an intact data frame with every reading
  kTextFrame,   ///< a text frame: the logger's words instead of readings
  kOther,       ///< bytes that are no usable frame (broken, short, unknown)
};

struct ReplyLook {
  ReplyKind kind = ReplyKind::kNothing;
  std::string_view text;  ///< kTextFrame: its text, up to the first control byte
};

/// Looks at the first frame of `received` (the bytes so far).
ReplyLook LookAtReply(std::span<const std::uint8_t> received) noexcept;

}  // namespace tamrix::inverter
