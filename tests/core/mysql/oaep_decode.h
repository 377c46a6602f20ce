// RSAES-OAEP decoding, the server's half of the caching_sha2_password key
// exchange: tests that play the server use it to read what the client sent.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "core/mysql/rsa.h"
#include "core/mysql/sha.h"

namespace tamrix::mysql {

/// Decodes an encoded message EM (k octets, after the private key operation);
/// nullopt when the padding is wrong.
inline std::optional<std::vector<std::uint8_t>> OaepSha1Decode(std::span<const std::uint8_t> em) {
  constexpr std::size_t kHash = 20;
  if (em.size() < 2 * kHash + 2 || em[0] != 0) return std::nullopt;
  const auto masked_seed = em.subspan(1, kHash);
  const auto masked_db = em.subspan(1 + kHash);
  const std::vector<std::uint8_t> seed_mask = Mgf1Sha1(masked_db, kHash);
  std::vector<std::uint8_t> seed(kHash);
  for (std::size_t i = 0; i < kHash; ++i) seed[i] = masked_seed[i] ^ seed_mask[i];
  std::vector<std::uint8_t> db = Mgf1Sha1(seed, masked_db.size());
  for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= masked_db[i];
  const Sha1Digest label_hash = Sha1::Of({});
  if (!std::equal(label_hash.begin(), label_hash.end(), db.begin())) return std::nullopt;
  std::size_t i = kHash;
  while (i < db.size() && db[i] == 0) ++i;
  if (i == db.size() || db[i] != 0x01) return std::nullopt;
  return std::vector<std::uint8_t>(db.begin() + static_cast<std::ptrdiff_t>(i + 1), db.end());
}


}  // namespace tamrix::mysql
