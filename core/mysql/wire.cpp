/*
 * Encodes and decodes the parts of the MySQL client/server protocol that need no socket.
 * WireReader walks one payload with a sticky ok flag, so a parser can chain reads and check ok()
 * once: after a failure every read returns a zero value without moving. The Put* writers produce
 * the same encodings into a byte vector. The greeting, ERR, OK, text-row and column-definition
 * parsers read through WireReader, while BuildLoginResponse and AppendPackets write through the
 * Put* writers. The scrambles turn a password and the greeting's nonce into the login proof, and
 * AppendQuoted and IsPlainIdentifier help build query text.
 */
#include "core/mysql/wire.h"

#include <algorithm>

#include "core/mysql/sha.h"

namespace tamrix::mysql {

// Byte i is shifted left by 8*i (little-endian), so the bytes 0x34 0x12 read with bytes=2 give
// 0x1234.
std::uint64_t WireReader::Int(std::size_t bytes) noexcept {
  if (!ok_ || remaining() < bytes) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
  pos_ += bytes;
  return v;
}

// A first byte below 0xFB is the value itself, and 0xFC, 0xFD and 0xFE announce 2, 3 and 8
// following bytes; FC 00 01 gives 256. Because a NULL leaves ok() true, a caller tells NULL from a
// bad prefix by checking ok().
std::optional<std::uint64_t> WireReader::LenencInt() noexcept {
  if (!ok_ || remaining() < 1) {
    ok_ = false;
    return std::nullopt;
  }
  const std::uint8_t first = data_[pos_++];
  if (first < 0xFB) return first;
  if (first == 0xFB) return std::nullopt;  // NULL: ok_ stays true
  if (first == 0xFC) return Int(2);
  if (first == 0xFD) return Int(3);
  if (first == 0xFE) return Int(8);
  ok_ = false;  // 0xFF is no length
  return std::nullopt;
}

// The view points into the payload, so it lives only as long as the storage behind the span.
std::string_view WireReader::Bytes(std::size_t n) noexcept {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return {};
  }
  const auto* p = reinterpret_cast<const char*>(data_.data() + pos_);
  pos_ += n;
  return {p, n};
}

// Fails when no zero byte follows the current position.
std::string_view WireReader::NulString() noexcept {
  if (!ok_) return {};
  const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(pos_);
  const auto nul = std::find(begin, data_.end(), std::uint8_t{0});
  if (nul == data_.end()) {
    ok_ = false;
    return {};
  }
  const std::string_view s = Bytes(static_cast<std::size_t>(nul - begin));
  // Bytes has already moved past the text; this step skips its terminating zero.
  ++pos_;
  return s;
}

// A NULL (0xFB) counts as failure here, so a caller that accepts NULL cells must test for 0xFB
// first, as ParseTextRow does.
std::string_view WireReader::LenencString() noexcept {
  const auto len = LenencInt();
  if (!len) {
    ok_ = false;
    return {};
  }
  // The 64-bit length is compared before it is cast, so a huge length cannot shrink into a small
  // size_t on a 32-bit build.
  if (*len > remaining()) {
    ok_ = false;
    return {};
  }
  return Bytes(static_cast<std::size_t>(*len));
}

std::string_view WireReader::Rest() noexcept { return Bytes(remaining()); }

// Only the low `bytes` bytes of value are written, lowest byte first, and higher bits are dropped.
void PutInt(Bytes& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the shortest form. 250 is the single byte 0xFA, 251 becomes FC FB 00, and 70000 (0x11170)
// becomes FD 70 11 01. Values 0xFB to 0xFF cannot stand alone because those bytes are prefixes.
void PutLenencInt(Bytes& out, std::uint64_t value) {
  if (value < 0xFB) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out.push_back(0xFC);
    PutInt(out, value, 2);
  } else if (value <= 0xFFFFFF) {
    out.push_back(0xFD);
    PutInt(out, value, 3);
  } else {
    out.push_back(0xFE);
    PutInt(out, value, 8);
  }
}

void PutLenencString(Bytes& out, std::string_view text) {
  PutLenencInt(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void PutNulString(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Each packet gets a 3-byte length and then the sequence byte, which wraps after 255 and is left
// pointing at the next id for the caller. A payload of exactly 0xFFFFFF bytes yields one full
// packet and then an empty one, and an empty payload yields one zero-length packet.
void AppendPackets(Bytes& out, std::span<const std::uint8_t> payload, std::uint8_t& sequence) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t chunk = std::min(kMaxPacketPayload, payload.size() - pos);
    PutInt(out, chunk, 3);
    out.push_back(sequence++);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
               payload.begin() + static_cast<std::ptrdiff_t>(pos + chunk));
    pos += chunk;
    if (chunk < kMaxPacketPayload) return;  // a full chunk is always followed by another
  }
}

// Drops at most one trailing zero byte.
std::span<const std::uint8_t> StripNonce(std::span<const std::uint8_t> data) {
  if (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
  return data;
}

bool ParseGreeting(std::span<const std::uint8_t> payload, Greeting& out) {
  WireReader r(payload);
  if (r.Int(1) != 10) return false;
  out.server_version = std::string(r.NulString());
  out.connection_id = static_cast<std::uint32_t>(r.Int(4));
  const std::string_view part1 = r.Bytes(8);
  r.Int(1);  // filler
  out.capabilities = static_cast<std::uint32_t>(r.Int(2));
  // One check covers the protocol byte through the capabilities, since failed reads only return
  // zeros.
  if (!r.ok()) return false;
  out.nonce.assign(part1.begin(), part1.end());
  if (r.remaining() == 0) return true;  // a pre-4.1 server; refused by the caller
  out.collation = static_cast<std::uint8_t>(r.Int(1));
  out.status = static_cast<std::uint16_t>(r.Int(2));
  out.capabilities |= static_cast<std::uint32_t>(r.Int(2)) << 16;
  const std::size_t auth_len = static_cast<std::size_t>(r.Int(1));
  r.Bytes(10);  // reserved; MariaDB keeps its extended capabilities in the last 4
  if (!r.ok()) return false;
  if (out.capabilities & kClientSecureConnection) {
    // The second nonce part is at least 13 bytes; with auth_len 21 it is 13, giving 8+13=21 bytes
    // before StripNonce leaves 20. The min keeps a short greeting from failing.
    const std::size_t part2_len = std::max<std::size_t>(13, auth_len > 8 ? auth_len - 8 : 0);
    const std::string_view part2 = r.Bytes(std::min(part2_len, r.remaining()));
    out.nonce.insert(out.nonce.end(), part2.begin(), part2.end());
    const auto stripped = StripNonce(out.nonce);
    out.nonce.resize(stripped.size());
  }
  if (out.capabilities & kClientPluginAuth) {
    // With nothing after the reserved bytes, the plugin name is not touched.
    if (r.remaining() == 0) return r.ok();
    // Some servers omit the final NUL.
    const std::string_view rest = r.Rest();
    // Takes the name up to the first NUL, or the whole rest when the NUL is missing.
    out.auth_plugin = std::string(rest.substr(0, rest.find('\0')));
  }
  return r.ok();
}

bool ParseError(std::span<const std::uint8_t> payload, ServerError& out) {
  WireReader r(payload);
  if (r.Int(1) != 0xFF) return false;
  out.code = static_cast<std::uint16_t>(r.Int(2));
  if (!r.ok()) return false;
  out.sql_state.clear();
  // A state needs six bytes, '#' and five characters; otherwise everything after the code is the
  // message.
  if (r.remaining() >= 6 && r.Peek() == '#') {
    r.Int(1);
    out.sql_state = std::string(r.Bytes(5));
  }
  out.message = std::string(r.Rest());
  return r.ok();
}

// 0xFE is accepted as the OK that ends rows under DEPRECATE_EOF. A NULL or bad length-encoded
// value in either count rejects the packet.
bool ParseOk(std::span<const std::uint8_t> payload, OkInfo& out) {
  WireReader r(payload);
  const auto head = r.Int(1);
  if (head != 0x00 && head != 0xFE) return false;
  const auto affected = r.LenencInt();
  const auto insert_id = r.LenencInt();
  if (!affected || !insert_id) return false;
  out.affected_rows = *affected;
  out.last_insert_id = *insert_id;
  out.status = static_cast<std::uint16_t>(r.Int(2));
  out.warnings = static_cast<std::uint16_t>(r.Int(2));
  if (!r.ok()) return false;
  out.info = std::string(r.Rest());
  return true;
}

Bytes BuildLoginResponse(std::uint32_t capabilities, std::string_view user,
                         std::span<const std::uint8_t> auth_response, std::string_view database,
                         std::string_view auth_plugin) {
  Bytes out;
  PutInt(out, capabilities, 4);
  // kMaxPacketPayload + 1 is 0x1000000, that is 16 MiB.
  PutInt(out, kMaxPacketPayload + 1, 4);  // max packet: 16 MiB
  out.push_back(kCollationUtf8mb4GeneralCi);
  out.insert(out.end(), 23, 0);  // filler; MariaDB reads extended capabilities in the last 4: none asked
  PutNulString(out, user);
  // When the server agreed to length-encoded auth data, the response length is length-encoded;
  // otherwise it takes a single byte.
  if (capabilities & kClientPluginAuthLenencData) {
    PutLenencInt(out, auth_response.size());
  } else {
    out.push_back(static_cast<std::uint8_t>(auth_response.size()));
  }
  out.insert(out.end(), auth_response.begin(), auth_response.end());
  if (capabilities & kClientConnectWithDb) PutNulString(out, database);
  if (capabilities & kClientPluginAuth) PutNulString(out, auth_plugin);
  return out;
}

namespace {
// Reinterprets the characters as bytes in place, without copying.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// The nonce goes into the hash before SHA1(SHA1(pw)), and the 20-byte SHA1(pw) is XORed with that
// digest. The password hash is overwritten before returning.
Bytes NativePasswordScramble(std::string_view password, std::span<const std::uint8_t> nonce) {
  if (password.empty()) return {};
  Sha1Digest stage1 = Sha1::Of(AsBytes(password));
  const Sha1Digest stage2 = Sha1::Of(stage1);
  Sha1 h;
  h.Update(nonce);
  h.Update(stage2);
  const Sha1Digest mix = h.Final();
  Bytes out(stage1.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stage1[i] ^ mix[i];
  stage1.fill(0);
  return out;
}

// Unlike the native scramble, SHA256(SHA256(pw)) comes before the nonce, and the result is 32
// bytes.
Bytes CachingSha2Scramble(std::string_view password, std::span<const std::uint8_t> nonce) {
  if (password.empty()) return {};
  Sha256Digest stage1 = Sha256::Of(AsBytes(password));
  const Sha256Digest stage2 = Sha256::Of(stage1);
  Sha256 h;
  h.Update(stage2);
  h.Update(nonce);
  const Sha256Digest mix = h.Final();
  Bytes out(stage1.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stage1[i] ^ mix[i];
  stage1.fill(0);
  return out;
}

bool ParseTextRow(std::span<const std::uint8_t> payload, std::size_t columns,
                  std::vector<std::optional<std::string>>& out) {
  out.clear();
  WireReader r(payload);
  for (std::size_t i = 0; i < columns; ++i) {
    // A lone 0xFB byte marks a NULL cell and is consumed as one byte.
    if (r.Peek() == 0xFB && r.remaining() > 0) {
      r.Int(1);
      out.emplace_back(std::nullopt);
      continue;
    }
    // Any other cell is a length-encoded string, so an empty text (length 0) stays distinct from
    // NULL.
    const std::string_view cell = r.LenencString();
    if (!r.ok()) return false;
    out.emplace_back(std::string(cell));
  }
  // Bytes left over after `columns` cells mean the count does not fit the row, so the row is
  // rejected.
  return r.ok() && r.remaining() == 0;
}

// The reader's sticky flag carries a failure in any of the four skipped strings to the single ok()
// check.
bool ParseColumnName(std::span<const std::uint8_t> payload, std::string& out) {
  WireReader r(payload);
  for (int i = 0; i < 4; ++i) r.LenencString();  // catalog, schema, table, org_table
  const std::string_view name = r.LenencString();
  if (!r.ok()) return false;
  out = std::string(name);
  return true;
}

// With backslash escapes O'Brien becomes 'O\'Brien'; under NO_BACKSLASH_ESCAPES it becomes
// 'O''Brien'.
void AppendQuoted(std::string& sql, std::string_view text, bool no_backslash_escapes) {
  sql.push_back('\'');
  for (const char c : text) {
    if (no_backslash_escapes) {
      if (c == '\'') sql.push_back('\'');
      sql.push_back(c);
      continue;
    }
    switch (c) {
      case '\0': sql += "\\0"; break;
      case '\n': sql += "\\n"; break;
      case '\r': sql += "\\r"; break;
      case '\x1a': sql += "\\Z"; break;
      case '\\': sql += "\\\\"; break;
      case '\'': sql += "\\'"; break;
      case '"': sql += "\\\""; break;
      default: sql.push_back(c);
    }
  }
  sql.push_back('\'');
}

// Only ASCII letters, digits, '_' and '$' pass, so any UTF-8 byte fails. "t1" and "$x" pass, while
// "123" fails because it has digits only.
bool IsPlainIdentifier(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  bool only_digits = true;
  for (const char c : name) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!digit && !letter && c != '_' && c != '$') return false;
    if (!digit) only_digits = false;
  }
  return !only_digits;
}

}  // namespace tamrix::mysql
