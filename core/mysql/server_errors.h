// The server's error numbers this client knows, each with its name and what
// it means for a row that was on its way: one table, so that the log, the
// setup check and the probe sort a refusal the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tamrix::mysql {

/// What a refusal says about the rows that were on their way.
enum class ErrorClass {
  kServerAway,  ///< the server is away, busy, shutting down or out of room: waiting fixes it
  kSetup,       ///< the account, database, grants or tables are not right: the user fixes it
  kRowContent,  ///< the server refuses what the row holds: sending it again never succeeds
  kUnknown,     ///< a number this table does not know
};

struct ServerErrorInfo {
  std::uint16_t code;
  std::string_view name;  ///< the server's own symbol, e.g. "ER_ACCESS_DENIED_ERROR"
  ErrorClass error_class;
};

/// Named numbers for the errors code branches on (the rest only has a class).
namespace er {
inline constexpr std::uint16_t kDbAccessDenied = 1044;  // ER_DBACCESS_DENIED_ERROR
inline constexpr std::uint16_t kAccessDenied = 1045;    // ER_ACCESS_DENIED_ERROR
inline constexpr std::uint16_t kBadDb = 1049;           // ER_BAD_DB_ERROR
inline constexpr std::uint16_t kNoSuchTable = 1146;     // ER_NO_SUCH_TABLE
inline constexpr std::uint16_t kTableAccessDenied = 1142;  // ER_TABLEACCESS_DENIED_ERROR
inline constexpr std::uint16_t kBadField = 1054;        // ER_BAD_FIELD_ERROR
}  // namespace er

/// Every entry of the table, by code.
std::span<const ServerErrorInfo> ServerErrors() noexcept;
/// The entry of `code`; nullptr when the table does not know it.
const ServerErrorInfo* FindServerError(std::uint16_t code) noexcept;
/// The class of `code`: kUnknown when the table does not know it.
ErrorClass ClassOf(std::uint16_t code) noexcept;

}  // namespace tamrix::mysql
