// Pin tables and the length-prefixed names the host asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tamrix::block {

/// Writes `name` as one length byte and its characters, nothing more. The
/// channel is taken from its low 8 bits; a channel at or above the pin count
/// leaves the buffer untouched.
inline void WritePinName(std::span<const std::string_view> pins, std::uint32_t channel,
                         std::uint8_t* buffer) noexcept {
  const std::size_t pin = channel & 0xFFu;
  if (buffer == nullptr || pin >= pins.size()) return;
  const std::string_view name = pins[pin];
  buffer[0] = static_cast<std::uint8_t>(name.size());
  std::memcpy(buffer + 1, name.data(), name.size());
}

/// A name beginning with "$" is a text pin; "nc" is a placeholder output.
inline bool IsTextPin(std::string_view name) noexcept {
  return !name.empty() && name[0] == '$';
}
inline bool IsPlaceholder(std::string_view name) noexcept {
  return name == "nc";
}

}  // namespace tamrix::block
