// The small piece of RSA the caching_sha2_password full login needs:
// a public key from PEM, RSAES-OAEP encryption with SHA-1 and MGF1 (PKCS #1 v2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrix::mysql {

/// Unsigned big integer, 32-bit limbs, least significant first.
using BigNum = std::vector<std::uint32_t>;

/// Big-endian octets to a number, and back into exactly `size` octets
/// (empty result when the number does not fit).
BigNum BigFromBytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> BigToBytes(const BigNum& value, std::size_t size);

/// base^exp mod modulus for an odd modulus and base < modulus (Montgomery
/// multiplication); nullopt when those conditions do not hold.
std::optional<BigNum> BigModExp(const BigNum& base, const BigNum& exp, const BigNum& modulus);

struct RsaPublicKey {
  std::vector<std::uint8_t> modulus;   ///< big-endian, no leading zero octets
  std::vector<std::uint8_t> exponent;  ///< big-endian
  std::size_t size() const noexcept { return modulus.size(); }
};

/// Reads "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo) or
/// "-----BEGIN RSA PUBLIC KEY-----" (PKCS #1) text.
std::optional<RsaPublicKey> ParseRsaPublicKeyPem(std::string_view pem);

/// MGF1 with SHA-1: `length` octets of mask from `seed`.
std::vector<std::uint8_t> Mgf1Sha1(std::span<const std::uint8_t> seed, std::size_t length);

/// RSAES-OAEP-ENCRYPT with SHA-1, MGF1-SHA-1 and an empty label. `seed` must be
/// 20 octets (random in use; fixed in tests against published vectors).
/// Empty result when the message is too long for the key.
std::vector<std::uint8_t> RsaOaepSha1Encrypt(const RsaPublicKey& key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> seed);

/// The same with a seed from the operating system.
std::vector<std::uint8_t> RsaOaepSha1Encrypt(const RsaPublicKey& key,
                                             std::span<const std::uint8_t> message);

}  // namespace tamrix::mysql
