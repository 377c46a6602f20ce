// Texts crossing the host boundary, and fixed-capacity texts for module state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tamrix::block {

/// Bytes the host's text buffers are assumed to hold, the terminating zero included.
/// The host does not pass the size; every write is cut to fit this.
inline constexpr std::size_t kTextCapacity = 256;

/// A text of at most kTextCapacity - 1 characters kept without heap memory.
class FixedText {
 public:
  // Only the characters in use and their zero are ever written or copied:
  // readings hold many of these, and most of each buffer stays unused.
  FixedText() noexcept { buf_[0] = '\0'; }
  explicit FixedText(std::string_view s) noexcept { Assign(s); }
  FixedText(const FixedText& other) noexcept { Assign(other.view()); }
  FixedText& operator=(const FixedText& other) noexcept {
    Assign(other.view());
    return *this;
  }
  void Assign(std::string_view s) noexcept {
    len_ = std::min(s.size(), kTextCapacity - 1);
    if (len_ != 0) std::memmove(buf_, s.data(), len_);
    buf_[len_] = '\0';
  }
  /// Assign, with every `from` of `s` written as `to`.
  void AssignReplacing(std::string_view s, char from, char to) noexcept {
    len_ = std::min(s.size(), kTextCapacity - 1);
    for (std::size_t i = 0; i < len_; ++i) buf_[i] = s[i] == from ? to : s[i];
    buf_[len_] = '\0';
  }
  void Append(std::string_view s) noexcept {
    const std::size_t n = std::min(s.size(), kTextCapacity - 1 - len_);
    if (n != 0) std::memmove(buf_ + len_, s.data(), n);  // an empty view may have no data
    len_ += n;
    buf_[len_] = '\0';
  }
  void Clear() noexcept { Assign({}); }
  std::string_view view() const noexcept { return {buf_, len_}; }
  const char* c_str() const noexcept { return buf_; }
  bool empty() const noexcept { return len_ == 0; }
  std::size_t size() const noexcept { return len_; }
  friend bool operator==(const FixedText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  char buf_[kTextCapacity];
  std::size_t len_ = 0;
};

/// The host's array of text buffer pointers, one per pin number.
class TextSlots {
 public:
  explicit TextSlots(char** slots) noexcept : slots_(slots) {}

  /// The slot's text, read up to its zero (or kTextCapacity - 1 characters).
  /// Valid only until the slot is written; copy it out when it must last.
  std::string_view Read(std::size_t slot) const noexcept {
    const char* p = Pointer(slot);
    if (p == nullptr) return {};
    return {p, ::strnlen(p, kTextCapacity - 1)};
  }
  /// Copies `text` and a terminating zero into the slot, cut to kTextCapacity.
  void Write(std::size_t slot, std::string_view text) noexcept {
    char* p = Pointer(slot);
    if (p == nullptr) return;
    const std::size_t n = std::min(text.size(), kTextCapacity - 1);
    std::memmove(p, text.data(), n);  // the source may be this very slot
    p[n] = '\0';
  }

 private:
  char* Pointer(std::size_t slot) const noexcept {
    return slots_ == nullptr ? nullptr : slots_[slot];
  }
  char** slots_;
};

}  // namespace tamrix::block
