/*
 * Implements just enough RSA to encrypt a short secret to a server's public key.
 * ParseRsaPublicKeyPem decodes the Base64 body by hand and walks the DER with a small
 * tag-length-value reader, giving the modulus and exponent as big-endian octets.
 * RsaOaepSha1Encrypt builds the OAEP block with Mgf1Sha1 masks, turns it into a BigNum, raises it
 * with BigModExp and writes the result back out as exactly key.size() octets. BigModExp works in
 * Montgomery form, and the helpers in the anonymous namespace all assume equal-length limb arrays
 * of n limbs.
 */
#include "core/mysql/rsa.h"

#include <algorithm>

#include "core/platform/random.h"
#include "core/mysql/sha.h"

namespace tamrix::mysql {
namespace {

// Drops high zero limbs so size() is the real limb count; zero becomes an empty vector.
void Trim(BigNum& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

// -n^-1 mod 2^32 for odd n (Newton iteration).
std::uint32_t NegInverse(std::uint32_t n) {
  // x = 1 is n's inverse modulo 2 for odd n, and each step doubles the correct low bits: 1, 2, 4,
  // 8, 16, 32 after five steps.
  std::uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x *= 2 - n * x;
  // Negated so that t[0] + q * m[0] is 0 mod 2^32 in MontMul.
  return static_cast<std::uint32_t>(0u - x);
}

// Compares from the most significant limb down; equality counts as true so a value equal to m is
// reduced to 0.
bool GreaterOrEqual(const std::uint32_t* a, const BigNum& m, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != m[i]) return a[i] > m[i];
  }
  return true;
}

// The last borrow is dropped: callers subtract only when the value, counting any carry above limb
// n-1, is at least m, so the difference fits n limbs.
void SubtractInPlace(std::uint32_t* a, const BigNum& m, std::size_t n) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t d = std::uint64_t{a[i]} - m[i] - borrow;
    a[i] = static_cast<std::uint32_t>(d);
    // A negative difference wraps, setting bit 63: 0 - 1 - 0 gives a[i] = 0xFFFFFFFF and borrow 1.
    borrow = (d >> 63) & 1;
  }
}

// Montgomery product a*b*R^-1 mod m (CIOS); a, b < m, all n limbs.
void MontMul(const std::uint32_t* a, const std::uint32_t* b, const BigNum& m, std::uint32_t m_inv,
             std::uint32_t* out, std::vector<std::uint32_t>& t) {
  // t must hold n + 2 limbs. out may be a or b, because the result stays in t until the final
  // copy.
  const std::size_t n = m.size();
  std::fill(t.begin(), t.end(), 0u);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t c = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Cannot overflow: (2^32-1) + (2^32-1)^2 + (2^32-1) is exactly 2^64-1.
      const std::uint64_t s = std::uint64_t{t[j]} + std::uint64_t{a[j]} * b[i] + c;
      t[j] = static_cast<std::uint32_t>(s);
      c = s >> 32;
    }
    std::uint64_t s = std::uint64_t{t[n]} + c;
    t[n] = static_cast<std::uint32_t>(s);
    t[n + 1] = static_cast<std::uint32_t>(s >> 32);
    // q makes t + q*m divisible by 2^32; the loop below adds q*m and stores each limb one place
    // lower, which is the division.
    const std::uint32_t q = t[0] * m_inv;
    s = std::uint64_t{t[0]} + std::uint64_t{q} * m[0];
    c = s >> 32;
    for (std::size_t j = 1; j < n; ++j) {
      s = std::uint64_t{t[j]} + std::uint64_t{q} * m[j] + c;
      t[j - 1] = static_cast<std::uint32_t>(s);
      c = s >> 32;
    }
    s = std::uint64_t{t[n]} + c;
    t[n - 1] = static_cast<std::uint32_t>(s);
    t[n] = t[n + 1] + static_cast<std::uint32_t>(s >> 32);
  }
  // After n rounds the value is below 2m, so one subtraction brings it under m; a nonzero t[n]
  // means it exceeds 2^(32n) and so m.
  if (t[n] != 0 || GreaterOrEqual(t.data(), m, n)) SubtractInPlace(t.data(), m, n);
  std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), out);
}

// Minimal DER reader: one tag-length-value at a time.
struct Der {
  std::span<const std::uint8_t> rest;
  // Reads one element with the expected tag. Short lengths are one octet; 0x81 to 0x84 give 1 to 4
  // big-endian length octets, e.g. 0x82 0x01 0x0A means 266 with a 4-octet header. On failure rest
  // is left unchanged.
  bool Next(std::uint8_t tag, std::span<const std::uint8_t>& value) {
    if (rest.size() < 2 || rest[0] != tag) return false;
    std::size_t len = rest[1];
    std::size_t head = 2;
    if (len & 0x80) {
      const std::size_t count = len & 0x7F;
      if (count == 0 || count > 4 || rest.size() < 2 + count) return false;
      len = 0;
      for (std::size_t i = 0; i < count; ++i) len = (len << 8) | rest[2 + i];
      head += count;
    }
    // head is at most rest.size() here, so the subtraction cannot wrap.
    if (rest.size() - head < len) return false;
    value = rest.subspan(head, len);
    rest = rest.subspan(head + len);
    return true;
  }
};

// A DER INTEGER carries a leading 0x00 when its top bit is set; stripping gives the plain
// magnitude, and an all-zero value becomes empty.
std::vector<std::uint8_t> StripZeros(std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return {v.begin() + static_cast<std::ptrdiff_t>(i), v.end()};
}

bool ReadRsaKey(std::span<const std::uint8_t> der, RsaPublicKey& key) {
  Der outer{der};
  std::span<const std::uint8_t> seq, n, e;
  if (!outer.Next(0x30, seq)) return false;
  Der inner{seq};
  if (!inner.Next(0x02, n) || !inner.Next(0x02, e)) return false;
  key.modulus = StripZeros(n);
  key.exponent = StripZeros(e);
  // The last octet is the least significant; BigModExp needs an odd modulus.
  return !key.modulus.empty() && !key.exponent.empty() && (key.modulus.back() & 1) != 0;
}

// Returns -1 for anything outside the Base64 alphabet, including '=' and whitespace, which the
// caller handles.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

BigNum BigFromBytes(std::span<const std::uint8_t> bytes) {
  BigNum v((bytes.size() + 3) / 4, 0u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Octet i from the end lands at bit 8i: {01 02 03 04 05} gives limb 0 = 0x02030405 and limb 1
    // = 1.
    const std::size_t bit = (bytes.size() - 1 - i) * 8;
    v[bit / 32] |= std::uint32_t{bytes[i]} << (bit % 32);
  }
  Trim(v);
  return v;
}

// Fills from the least significant octet; a nonzero octet past size fails, e.g. 0x1234 into 1
// octet returns empty.
std::vector<std::uint8_t> BigToBytes(const BigNum& value, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  for (std::size_t limb = 0; limb < value.size(); ++limb) {
    for (std::size_t b = 0; b < 4; ++b) {
      const auto octet = static_cast<std::uint8_t>(value[limb] >> (8 * b));
      const std::size_t pos = limb * 4 + b;
      if (pos >= size) {
        if (octet != 0) return {};
        continue;
      }
      out[size - 1 - pos] = octet;
    }
  }
  return out;
}

std::optional<BigNum> BigModExp(const BigNum& base, const BigNum& exp, const BigNum& modulus) {
  BigNum m = modulus;
  Trim(m);
  // Montgomery reduction needs an odd modulus; an empty m is zero.
  if (m.empty() || (m[0] & 1) == 0) return std::nullopt;
  const std::size_t n = m.size();
  BigNum b = base;
  Trim(b);
  if (b.size() > n) return std::nullopt;
  b.resize(n, 0);
  if (GreaterOrEqual(b.data(), m, n)) return std::nullopt;
  const std::uint32_t m_inv = NegInverse(m[0]);
  std::vector<std::uint32_t> t(n + 2);
  // R = 2^(32n). R mod m by doubling from the highest power of two below m
  // (at most 32 doublings: m fills its top limb); 2 in Montgomery form is then
  // 2R mod m, and raising it to the power 32n in Montgomery form gives
  // R^2 mod m, the factor that takes a number into Montgomery form.
  auto double_mod = [&](BigNum& v) {
    // v < m, so 2v < 2m and one subtraction suffices; a carry out of the top limb means 2v passed
    // 2^(32n).
    std::uint32_t carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t next = v[j] >> 31;
      v[j] = (v[j] << 1) | carry;
      carry = next;
    }
    if (carry != 0 || GreaterOrEqual(v.data(), m, n)) SubtractInPlace(v.data(), m, n);
  };
  std::size_t top_bit = 31;
  while (((m[n - 1] >> top_bit) & 1) == 0) --top_bit;
  BigNum one_m(n, 0u);  // R mod m: 1 in Montgomery form
  if (n == 1 && top_bit == 0) return BigNum{};  // m == 1: everything is 0
  one_m[n - 1] = 1u << top_bit;  // 2^(bitlength - 1) < m, since m is odd and not 1
  // Runs 32 - top_bit times, taking 2^(32(n-1) + top_bit) up to 2^(32n) mod m.
  for (std::size_t i = top_bit; i < 32; ++i) double_mod(one_m);
  BigNum two_m = one_m;
  double_mod(two_m);
  // Square-and-multiply from the high bit; squaring xR with MontMul gives x^2 R, so values stay in
  // Montgomery form. power is at least 32, so the bit search ends.
  auto mont_pow = [&](const BigNum& base_m, std::uint64_t power) {
    BigNum acc_m = base_m;  // the highest set bit of power (at least 32)
    int i = 63;
    while (((power >> i) & 1) == 0) --i;
    while (i-- > 0) {
      MontMul(acc_m.data(), acc_m.data(), m, m_inv, acc_m.data(), t);
      if ((power >> i) & 1) MontMul(acc_m.data(), base_m.data(), m, m_inv, acc_m.data(), t);
    }
    return acc_m;
  };
  const BigNum rr = mont_pow(two_m, std::uint64_t{32} * n);  // R^2 mod m
  BigNum bm(n), acc(n);
  // b * R^2 * R^-1 = bR mod m, b's Montgomery form.
  MontMul(b.data(), rr.data(), m, m_inv, bm.data(), t);
  // With a zero exponent the loop below never multiplies, and the result is 1.
  acc = one_m;
  BigNum e = exp;
  Trim(e);
  bool started = false;  // squaring 1 changes nothing: begin at the exponent's highest set bit
  for (std::size_t i = e.size() * 32; i-- > 0;) {
    if (started) MontMul(acc.data(), acc.data(), m, m_inv, acc.data(), t);
    if ((e[i / 32] >> (i % 32)) & 1) {
      MontMul(acc.data(), bm.data(), m, m_inv, acc.data(), t);
      started = true;
    }
  }
  BigNum unit{1u};
  unit.resize(n, 0u);
  BigNum out(n);
  // Multiplying by a plain 1 removes one factor R, leaving the ordinary value.
  MontMul(acc.data(), unit.data(), m, m_inv, out.data(), t);
  Trim(out);
  return out;
}

std::optional<RsaPublicKey> ParseRsaPublicKeyPem(std::string_view pem) {
  // When both header kinds appear, the PKCS #1 one is used.
  const bool pkcs1 = pem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string_view::npos;
  const std::string_view begin_mark = pkcs1 ? "-----BEGIN RSA PUBLIC KEY-----" : "-----BEGIN PUBLIC KEY-----";
  const std::size_t begin = pem.find(begin_mark);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body = begin + begin_mark.size();
  // The body ends at the first "-----END" after the header.
  const std::size_t end = pem.find("-----END", body);
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<std::uint8_t> der;
  std::uint32_t acc = 0;
  int bits = 0;
  // Every character gives 6 bits and every 8 collected give an octet: "TWFu" is 24 bits, 3 octets.
  // Leftover bits after '=' or the end are dropped.
  for (const char c : pem.substr(body, end - body)) {
    if (c == '=' ) break;
    const int v = Base64Value(c);
    if (v < 0) {
      if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc's high bits fall off as it shifts, but only its low bits + 8 are ever read.
      der.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  RsaPublicKey key;
  if (pkcs1) {
    if (!ReadRsaKey(der, key)) return std::nullopt;
    return key;
  }
  // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID rsaEncryption, NULL }, BIT STRING { RSAPublicKey } }
  static constexpr std::uint8_t kRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  Der outer{der};
  std::span<const std::uint8_t> spki, alg, oid, bitstring;
  if (!outer.Next(0x30, spki)) return std::nullopt;
  Der inner{spki};
  if (!inner.Next(0x30, alg) || !inner.Next(0x03, bitstring)) return std::nullopt;
  Der algo{alg};
  if (!algo.Next(0x06, oid) || !std::equal(oid.begin(), oid.end(), std::begin(kRsaOid), std::end(kRsaOid)))
    return std::nullopt;
  // The first octet of a BIT STRING counts the unused bits of its last octet; a key must use every
  // bit.
  if (bitstring.empty() || bitstring[0] != 0) return std::nullopt;
  if (!ReadRsaKey(bitstring.subspan(1), key)) return std::nullopt;
  return key;
}

// Joins SHA-1(seed || counter as 4 big-endian octets) for counter 0, 1, ... and cuts to length: 45
// octets take three digests, 60 cut to 45.
std::vector<std::uint8_t> Mgf1Sha1(std::span<const std::uint8_t> seed, std::size_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length + 20);
  for (std::uint32_t counter = 0; out.size() < length; ++counter) {
    Sha1 h;
    h.Update(seed);
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24),
                               static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8),
                               static_cast<std::uint8_t>(counter)};
    h.Update(c);
    const Sha1Digest d = h.Final();
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> RsaOaepSha1Encrypt(const RsaPublicKey& key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> seed) {
  constexpr std::size_t kHash = 20;
  const std::size_t k = key.size();
  // For k = 256, messages up to 214 octets fit.
  if (seed.size() != kHash || k < 2 * kHash + 2 || message.size() > k - 2 * kHash - 2) return {};
  const Sha1Digest label_hash = Sha1::Of({});
  std::vector<std::uint8_t> db(k - kHash - 1, 0);
  std::copy(label_hash.begin(), label_hash.end(), db.begin());
  // The 0x01 goes right before the message; the zeros between it and the label hash come from
  // construction.
  db[db.size() - message.size() - 1] = 0x01;
  std::copy(message.begin(), message.end(), db.end() - static_cast<std::ptrdiff_t>(message.size()));
  const std::vector<std::uint8_t> db_mask = Mgf1Sha1(seed, db.size());
  for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= db_mask[i];
  // The order matters: the seed mask is drawn from the already masked block.
  const std::vector<std::uint8_t> seed_mask = Mgf1Sha1(db, kHash);
  // em[0] stays 0, and the modulus has no leading zero octet, so em is below it as BigModExp
  // requires.
  std::vector<std::uint8_t> em(k, 0);
  for (std::size_t i = 0; i < kHash; ++i) em[1 + i] = seed[i] ^ seed_mask[i];
  std::copy(db.begin(), db.end(), em.begin() + 1 + kHash);
  const auto c = BigModExp(BigFromBytes(em), BigFromBytes(key.exponent), BigFromBytes(key.modulus));
  // The padded block holds the message in the clear, so it is overwritten before returning.
  std::fill(em.begin(), em.end(), 0);
  std::fill(db.begin(), db.end(), 0);
  if (!c) return {};
  // Left-padded with zeros to exactly k octets.
  return BigToBytes(*c, k);
}

std::vector<std::uint8_t> RsaOaepSha1Encrypt(const RsaPublicKey& key,
                                             std::span<const std::uint8_t> message) {
  std::uint8_t seed[20];
  // An unavailable random source yields the empty result.
  if (!platform::OsRandom(seed, sizeof seed)) return {};
  return RsaOaepSha1Encrypt(key, message, seed);
}

}  // namespace tamrix::mysql
