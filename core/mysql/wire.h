// The MySQL client/server protocol pieces that need no socket: integers and
// strings of the wire format, packet framing, the greeting, the login answer,
// the scrambles, OK/ERR and text result sets, string escaping and identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::mysql {

using Bytes = std::vector<std::uint8_t>;

// Capability flags (protocol "CLIENT_*").
inline constexpr std::uint32_t kClientLongPassword = 1u << 0;  ///< MariaDB: clear = MariaDB server
inline constexpr std::uint32_t kClientFoundRows = 1u << 1;
inline constexpr std::uint32_t kClientLongFlag = 1u << 2;
inline constexpr std::uint32_t kClientConnectWithDb = 1u << 3;
inline constexpr std::uint32_t kClientProtocol41 = 1u << 9;
inline constexpr std::uint32_t kClientTransactions = 1u << 13;
inline constexpr std::uint32_t kClientSecureConnection = 1u << 15;
inline constexpr std::uint32_t kClientMultiStatements = 1u << 16;
inline constexpr std::uint32_t kClientMultiResults = 1u << 17;
inline constexpr std::uint32_t kClientPluginAuth = 1u << 19;
inline constexpr std::uint32_t kClientPluginAuthLenencData = 1u << 21;
inline constexpr std::uint32_t kClientDeprecateEof = 1u << 24;

/// What we ask for. Never multi-statements: one COM_QUERY runs one statement.
/// CLIENT_FOUND_ROWS makes an UPDATE report matched rows, so "no row" is told
/// apart from "row already held that value".
inline constexpr std::uint32_t kClientWanted =
    kClientLongPassword | kClientFoundRows | kClientLongFlag | kClientConnectWithDb |
    kClientProtocol41 | kClientTransactions | kClientSecureConnection | kClientMultiResults |
    kClientPluginAuth | kClientPluginAuthLenencData | kClientDeprecateEof;

inline constexpr std::uint16_t kStatusNoBackslashEscapes = 0x0200;
/// utf8mb4_general_ci: exists on MariaDB and MySQL (MySQL 8's 255 does not exist on MariaDB).
inline constexpr std::uint8_t kCollationUtf8mb4GeneralCi = 45;
inline constexpr std::size_t kMaxPacketPayload = 0xFFFFFF;

inline constexpr std::uint8_t kComQuit = 0x01;
inline constexpr std::uint8_t kComQuery = 0x03;

/// Reads the wire format from a payload; every read checks the bounds and
/// sets `ok` to false on running out (later reads then return zero values).
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}
  std::uint64_t Int(std::size_t bytes) noexcept;  ///< little-endian fixed width
  std::optional<std::uint64_t> LenencInt() noexcept;  ///< nullopt for 0xFB (NULL) or bad
  std::string_view Bytes(std::size_t n) noexcept;
  std::string_view NulString() noexcept;
  std::string_view LenencString() noexcept;
  std::string_view Rest() noexcept;
  bool ok() const noexcept { return ok_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::uint8_t Peek() const noexcept { return pos_ < data_.size() ? data_[pos_] : 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void PutInt(Bytes& out, std::uint64_t value, std::size_t bytes);
void PutLenencInt(Bytes& out, std::uint64_t value);
void PutLenencString(Bytes& out, std::string_view text);
void PutNulString(Bytes& out, std::string_view text);

/// Frames one logical payload as packets: chunks of 0xFFFFFF octets, each
/// with its 3-byte length and the next sequence id; a payload whose length is
/// a multiple of 0xFFFFFF (zero included) ends with an empty packet.
void AppendPackets(Bytes& out, std::span<const std::uint8_t> payload, std::uint8_t& sequence);

/// The greeting (Handshake v10).
struct Greeting {
  std::string server_version;
  std::uint32_t connection_id = 0;
  std::uint32_t capabilities = 0;
  std::uint8_t collation = 0;
  std::uint16_t status = 0;
  Bytes nonce;  ///< 20 octets, the trailing NUL stripped
  std::string auth_plugin;
};
/// False when the payload is no usable v10 greeting.
bool ParseGreeting(std::span<const std::uint8_t> payload, Greeting& out);

/// An ERR packet (0xFF). The SQL state is present only after PROTOCOL_41 is
/// agreed and marked with '#'; it is empty otherwise.
struct ServerError {
  std::uint16_t code = 0;
  std::string sql_state;
  std::string message;
};
bool ParseError(std::span<const std::uint8_t> payload, ServerError& out);

/// An OK packet (0x00, or 0xFE at the end of a result set with DEPRECATE_EOF).
struct OkInfo {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
  std::uint16_t status = 0;
  std::uint16_t warnings = 0;
  std::string info;
};
bool ParseOk(std::span<const std::uint8_t> payload, OkInfo& out);

inline bool IsErrPacket(std::span<const std::uint8_t> p) { return !p.empty() && p[0] == 0xFF; }
inline bool IsOkPacket(std::span<const std::uint8_t> p) { return !p.empty() && p[0] == 0x00; }
/// An EOF packet (0xFE, short), or the OK that ends rows under DEPRECATE_EOF.
inline bool IsEofPacket(std::span<const std::uint8_t> p) {
  return !p.empty() && p[0] == 0xFE && p.size() < kMaxPacketPayload;
}

/// HandshakeResponse41. `capabilities` is already masked by the server's.
Bytes BuildLoginResponse(std::uint32_t capabilities, std::string_view user,
                         std::span<const std::uint8_t> auth_response, std::string_view database,
                         std::string_view auth_plugin);

/// mysql_native_password: SHA1(pw) XOR SHA1(nonce + SHA1(SHA1(pw))); empty for an empty password.
Bytes NativePasswordScramble(std::string_view password, std::span<const std::uint8_t> nonce);
/// caching_sha2_password: SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + nonce); empty for an empty password.
Bytes CachingSha2Scramble(std::string_view password, std::span<const std::uint8_t> nonce);
/// The nonce as it arrives in a greeting or switch request, without its trailing NUL.
std::span<const std::uint8_t> StripNonce(std::span<const std::uint8_t> data);

/// A text result set: column names and rows; a NULL cell is nullopt, apart
/// from the empty text.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};
/// Parses one row of the text protocol with `columns` cells.
bool ParseTextRow(std::span<const std::uint8_t> payload, std::size_t columns,
                  std::vector<std::optional<std::string>>& out);
/// The column name out of a column definition packet.
bool ParseColumnName(std::span<const std::uint8_t> payload, std::string& out);

/// Appends `text` as a quoted SQL string literal. Without NO_BACKSLASH_ESCAPES
/// backslash, quotes, NUL, CR, LF and Ctrl-Z are backslash-escaped; with it
/// only the quote is doubled (a backslash is then an ordinary character).
void AppendQuoted(std::string& sql, std::string_view text, bool no_backslash_escapes);

/// Letters, digits, '_' and '$', 1 to 64 characters, not only digits.
bool IsPlainIdentifier(std::string_view name) noexcept;

}  // namespace tamrix::mysql
