#include "inverter/reply_kind.h"

#include "inverter/link.h"

namespace tamrix::inverter {

namespace {
// The second control byte of a text frame; its text starts after the two serials.
constexpr std::uint8_t kTextControl = 0xF0;
constexpr std::size_t kTextFirst = 12;
}  // namespace

ReplyLook LookAtReply(std::span<const std::uint8_t> received) noexcept {
  switch (CheckDataFrame(received)) {
    case FrameCheck::kOk:
      return {ReplyKind::kDataFrame, {}};
    case FrameCheck::kEmpty:
      return {ReplyKind::kNothing, {}};
    case FrameCheck::kIncomplete:
      return {ReplyKind::kIncomplete, {}};
    case FrameCheck::kNotDataFrame:
      if (received[3] == kTextControl) {
        const std::size_t length = received[1];
        std::string_view text(reinterpret_cast<const char*>(received.data()) + kTextFirst, length);
        // Up to the first zero byte or line end ("NO INVERTER DATA\r\n").
        std::size_t end = 0;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20) ++end;
        text = text.substr(0, end);
        return {ReplyKind::kTextFrame, text};
      }
      return {ReplyKind::kOther, {}};
    case FrameCheck::kNoStartByte:
    case FrameCheck::kBadCheckByte:
    case FrameCheck::kBadEndByte:
    case FrameCheck::kTooShort:
      break;
  }
  return {ReplyKind::kOther, {}};
}

}  // namespace tamrix::inverter
