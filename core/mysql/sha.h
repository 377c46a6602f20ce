// SHA-1 and SHA-256 (FIPS 180-4), enough for the MySQL login scrambles and
// RSA-OAEP. Incremental: Update any number of times, then Final once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tamrix::mysql {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha1 {
 public:
  Sha1() noexcept;
  void Update(std::span<const std::uint8_t> data) noexcept;
  Sha1Digest Final() noexcept;
  static Sha1Digest Of(std::span<const std::uint8_t> data) noexcept;

 private:
  void Block(const std::uint8_t* p) noexcept;
  std::uint32_t h_[5];
  std::uint8_t buf_[64];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

class Sha256 {
 public:
  Sha256() noexcept;
  void Update(std::span<const std::uint8_t> data) noexcept;
  Sha256Digest Final() noexcept;
  static Sha256Digest Of(std::span<const std::uint8_t> data) noexcept;

 private:
  void Block(const std::uint8_t* p) noexcept;
  std::uint32_t h_[8];
  std::uint8_t buf_[64];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tamrix::mysql
