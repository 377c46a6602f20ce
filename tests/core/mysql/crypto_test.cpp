// SHA-1, SHA-256 (FIPS 180 / RFC 6234 examples), RSA-OAEP (PKCS #1 worked example),
// the login scrambles and the operating system's randomness.
#include <gtest/gtest.h>

#include <string>

#include "core/mysql/rsa.h"
#include "tests/core/mysql/oaep_decode.h"
#include "core/mysql/sha.h"
#include "core/mysql/wire.h"
#include "tests/core/mysql/test_util.h"

namespace tamrix::mysql {
namespace {
using test::Hex;
using test::Text;
using test::ToHex;

// Fifty-six bytes: with the 0x80 byte and the 8-byte length, 56 + 9 = 65 overruns one 64-byte
// block, so padding spills into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes: 112 + 9 = 121 spans two 64-byte blocks, the second one mostly message.
const std::string kLong =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Each digest is a published reference value; the empty input checks that Final pads a message
// with no data into one block of its own.
TEST(Sha1, PublishedVectors) {
  EXPECT_EQ(ToHex(Sha1::Of(Text(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(ToHex(Sha1::Of(Text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(Sha1::Of(Text(kTwoBlocks))), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(ToHex(Sha1::Of(Text(kLong))), "a49b2446a02c645bf419f995b67091253a04a259");
}

// Feeding 997-byte pieces keeps the buffered tail of Update out of step with the 64-byte block
// size, so partial blocks of many lengths get carried between calls.
TEST(Sha1, MillionAInPiecesOfOddSize) {
  Sha1 h;
  const std::string piece(997, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    // 1,000,000 = 1003 × 997 + 9, so the loop makes 1004 calls and the last one passes only 9
    // bytes.
    const std::size_t n = std::min(left, piece.size());
    // The chars are viewed as bytes, and n trims the final piece.
    h.Update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n));
    left -= n;
  }
  EXPECT_EQ(ToHex(h.Final()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(ToHex(Sha256::Of(Text(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256::Of(Text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256::Of(Text(kTwoBlocks))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(ToHex(Sha256::Of(Text(kLong))),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

// One thousand equal 1000-byte updates; 1000 is not a multiple of 64, so most calls start
// mid-block.
TEST(Sha256, MillionA) {
  Sha256 h;
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.Update(Text(piece));
  EXPECT_EQ(ToHex(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Boundary lengths around the 55/56/64-byte padding edges.
TEST(Sha256, PaddingEdges) {
  // 55 bytes pad into one block (55 + 9 = 64), 56 needs a second, 64 fills a block before padding
  // starts, and 63 and 65 sit on either side of that.
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u}) {
    const std::string s(n, 'x');
    Sha256 split;
    // Splitting after one byte makes the second Update start on a partly filled buffer, so the
    // incremental path is compared with the one-shot Sha256::Of.
    split.Update(Text(s.substr(0, 1)));
    split.Update(Text(s.substr(1)));
    // The streamed n names the failing length in the test output.
    EXPECT_EQ(ToHex(split.Final()), ToHex(Sha256::Of(Text(s)))) << n;
  }
}

// PKCS #1 v2.1 worked example (oaep-int.txt): 1024-bit key, e = 0x11.
const char kN[] =
    "bbf82f090682ce9c2338ac2b9da871f7368d07eed41043a440d6b6f07454f51fb8dfbaaf035c02ab61ea48ceeb6fcd48"
    "76ed520d60e1ec4619719d8a5b8b807fafb8e0a3dfc737723ee6b4b7d93a2584ee6a649d060953748834b2454598394e"
    "e0aab12d7b61a51f527a9a41f6c1687fe2537298ca2a8f5946f8e5fd091dbdcb";
// The private exponent is used only by the tests that play the server and undo the encryption.
const char kD[] =
    "a5dafc5341faf289c4b988db30c1cdf83f31251e0668b42784813801579641b29410b3c7998d6bc465745e5c392669d6"
    "870da2c082a939e37fdcb82ec93edac97ff3ad5950accfbc111c76f1a9529444e56aaf68c56c092cd38dc3bef5d20a93"
    "9926ed4f74a13eddfbe1a1cecc4894af9428c2b7b8883fe4463a4bc85b1cb3c1";
const char kMessage[] = "d436e99569fd32a7c8a05bbc90d32c49";
// Passing this fixed seed makes OAEP deterministic, so the ciphertext can be compared byte for
// byte.
const char kSeed[] = "aafd12f659cae63489b479e5076ddec2f06cb58f";
const char kCipher[] =
    "1253e04dc0a5397bb44a7ab87e9bf2a039a33d1e996fc82a94ccd30074c95df763722017069e5268da5d1c0b4f872cf6"
    "53c11df82314a67968dfeae28def04bb6d84b1c31d654a1970e5783bd6eb96a024c2ca2f4a90fe9f2ef5c9c140e5bb48"
    "da9536ad8700c84fc9130adea74e558d51a74ddf85d8b50de96838d6063e0955";

TEST(RsaOaep, PublishedExampleEncrypts) {
  // Hex("11") is the single byte 0x11, the public exponent 17.
  RsaPublicKey key{Hex(kN), Hex("11")};
  const auto c = RsaOaepSha1Encrypt(key, Hex(kMessage), Hex(kSeed));
  EXPECT_EQ(ToHex(c), kCipher);
}

TEST(RsaOaep, PrivateKeyRecoversTheMessage) {
  // Raw RSA decryption, c^d mod n, gives back the encoded message EM as a number.
  const auto em = BigModExp(BigFromBytes(Hex(kCipher)), BigFromBytes(Hex(kD)), BigFromBytes(Hex(kN)));
  ASSERT_TRUE(em);
  // BigToBytes pads to k = 128 octets, the size of the 1024-bit modulus; keeping the leading zero
  // octet matters because OaepSha1Decode rejects an EM whose first byte is not 0.
  const auto decoded = OaepSha1Decode(BigToBytes(*em, 128));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ToHex(*decoded), kMessage);
}

TEST(RsaOaep, RandomSeedRoundTripAndLimits) {
  RsaPublicKey key{Hex(kN), Hex("11")};
  const auto msg = Text("secret\0");
  // Without a seed argument the encryption draws its own, so two calls on the same message differ
  // while both still decrypt.
  const auto c1 = RsaOaepSha1Encrypt(key, msg);
  const auto c2 = RsaOaepSha1Encrypt(key, msg);
  ASSERT_EQ(c1.size(), 128u);
  EXPECT_NE(c1, c2);  // fresh seed every time
  const auto em = BigModExp(BigFromBytes(c1), BigFromBytes(Hex(kD)), BigFromBytes(Hex(kN)));
  ASSERT_TRUE(em);
  // The random-seed ciphertext decodes back to the plaintext through the same server-side path as
  // the worked example.
  EXPECT_EQ(OaepSha1Decode(BigToBytes(*em, 128)), msg);
  // At most k - 2*20 - 2 = 86 octets fit a 1024-bit key.
  EXPECT_EQ(RsaOaepSha1Encrypt(key, std::vector<std::uint8_t>(86, 1)).size(), 128u);
  // One octet over the limit yields an empty vector, which is how the encryption signals refusal.
  EXPECT_TRUE(RsaOaepSha1Encrypt(key, std::vector<std::uint8_t>(87, 1)).empty());
}

// BigModExp returns an empty optional for inputs it will not handle, here an even modulus and a
// base not below the modulus.
TEST(RsaOaep, ModExpRefusesEvenModulusAndLargeBase) {
  // Modulus 10 is even.
  EXPECT_FALSE(BigModExp({5}, {3}, {10}));
  // Base 13 is not smaller than modulus 11.
  EXPECT_FALSE(BigModExp({13}, {3}, {11}));
  // An odd modulus with a smaller base is accepted.
  const auto r = BigModExp({4}, {13}, {497});  // 4^13 mod 497 = 445
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BigNum{445});
}

// The same key parsed from both PEM armours must give the worked example's modulus and exponent.
TEST(RsaPem, ReadsSubjectPublicKeyInfoAndPkcs1) {
  // The worked example's RSAPublicKey, as PKCS #1 PEM.
  const std::string pkcs1 =
      "-----BEGIN RSA PUBLIC KEY-----\n"
      "MIGHAoGBALv4LwkGgs6cIzisK52ocfc2jQfu1BBDpEDWtvB0VPUfuN+6rwNcAqth\n"
      "6kjO62/NSHbtUg1g4exGGXGdiluLgH+vuOCj38c3cj7mtLfZOiWE7mpknQYJU3SI\n"
      "NLJFRZg5TuCqsS17YaUfUnqaQfbBaH/iU3KYyiqPWUb45f0JHb3LAgER\n"
      "-----END RSA PUBLIC KEY-----\n";
  const auto key = ParseRsaPublicKeyPem(pkcs1);
  ASSERT_TRUE(key);
  // kN starts with 0xbb, whose top bit is set, so DER stores it behind a 0x00 sign byte; matching
  // kN exactly shows the parser strips that byte.
  EXPECT_EQ(ToHex(key->modulus), kN);
  // The exponent comes back as the minimal single byte 0x11.
  EXPECT_EQ(ToHex(key->exponent), "11");
  // The same key wrapped as SubjectPublicKeyInfo.
  const std::string spki =
      "-----BEGIN PUBLIC KEY-----\n"
      "MIGdMA0GCSqGSIb3DQEBAQUAA4GLADCBhwKBgQC7+C8JBoLOnCM4rCudqHH3No0H\n"
      "7tQQQ6RA1rbwdFT1H7jfuq8DXAKrYepIzutvzUh27VINYOHsRhlxnYpbi4B/r7jg\n"
      "o9/HN3I+5rS32TolhO5qZJ0GCVN0iDSyRUWYOU7gqrEte2GlH1J6mkH2wWh/4lNy\n"
      "mMoqj1lG+OX9CR29ywIBEQ==\n"
      "-----END PUBLIC KEY-----\n";
  const auto key2 = ParseRsaPublicKeyPem(spki);
  ASSERT_TRUE(key2);
  EXPECT_EQ(ToHex(key2->modulus), kN);
  // Armour around text that is not base64 is refused rather than read as an empty key.
  EXPECT_FALSE(ParseRsaPublicKeyPem("-----BEGIN PUBLIC KEY-----\n!!!\n-----END PUBLIC KEY-----"));
  // Input without any BEGIN/END lines gives no key.
  EXPECT_FALSE(ParseRsaPublicKeyPem("no key here"));
}

// The native-password scramble is checked by redoing the server's verification instead of against
// a fixed vector.
TEST(Scramble, NativePasswordVerifiesLikeTheServer) {
  // The server stores SHA1(SHA1(pw)): "password" is *2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19.
  const auto stage2 = Sha1::Of(Sha1::Of(Text("password")));
  EXPECT_EQ(ToHex(stage2), "2470c0c06dee42fd1618bb99005adca2ec9d1e19");
  const auto nonce = Text("abcdefghijklmnopqrst");
  // The nonce is the 20 bytes a greeting carries.
  const Bytes s = NativePasswordScramble("password", nonce);
  // One SHA-1 digest long.
  ASSERT_EQ(s.size(), 20u);
  // Server side: SHA1(scramble XOR SHA1(nonce + stage2)) must equal stage2.
  Sha1 h;
  // For this plugin the nonce goes into the hash before stage2.
  h.Update(nonce);
  h.Update(stage2);
  const auto mix = h.Final();
  Bytes stage1(20);
  // XOR with the mix undoes the client's masking and leaves SHA1(password), whose own hash must
  // then be stage2.
  for (int i = 0; i < 20; ++i) stage1[static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(i)] ^ mix[static_cast<std::size_t>(i)];
  EXPECT_EQ(Sha1::Of(stage1), stage2);
  // An empty password sends no scramble at all.
  EXPECT_TRUE(NativePasswordScramble("", nonce).empty());
}

// caching_sha2_password masks SHA256(password) with SHA256(stage2 + nonce), the reverse order of
// the native plugin, and this test pins that order.
TEST(Scramble, CachingSha2OrderIsHashThenNonce) {
  const auto nonce = Text("abcdefghijklmnopqrst");
  const Bytes s = CachingSha2Scramble("password", nonce);
  ASSERT_EQ(s.size(), 32u);
  const auto stage1 = Sha256::Of(Text("password"));
  const auto stage2 = Sha256::Of(stage1);
  Sha256 h;
  // Here stage2 precedes the nonce.
  h.Update(stage2);
  h.Update(nonce);
  const auto mix = h.Final();
  // s XOR mix must give back stage1 in each of the 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(s[i] ^ mix[i], stage1[i]);
  // As with native password, an empty password yields an empty scramble.
  EXPECT_TRUE(CachingSha2Scramble("", nonce).empty());
}

}  // namespace
}  // namespace tamrix::mysql
