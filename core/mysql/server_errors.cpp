#include "core/mysql/server_errors.h"

#include <algorithm>
#include <array>

namespace tamrix::mysql {
namespace {

constexpr ErrorClass kAway = ErrorClass::kServerAway;
constexpr ErrorClass kSetup = ErrorClass::kSetup;
constexpr ErrorClass kRow = ErrorClass::kRowContent;

// Below 1900 MySQL and MariaDB share their numbers. Above it each went its own
// way: an entry there carries the meaning of the server that sends it for our
// statements (a login, SET, SHOW, SELECT, CREATE TABLE, INSERT, UPDATE); where
// the other server uses the number for something else, a comment says what.
// kRowContent sets the row aside for good, so a code is there only when the
// same row can never be taken, on either server.
constexpr std::array kTable = std::to_array<ServerErrorInfo>({
    {1021, "ER_DISK_FULL", kAway},
    // "Got error N from storage engine": a full disk, a read-only table
    // space, an engine that failed; the server's trouble, not the row's.
    {1030, "ER_GET_ERRNO", kAway},
    {1036, "ER_OPEN_AS_READONLY", kSetup},
    {1037, "ER_OUTOFMEMORY", kAway},
    {1038, "ER_OUT_OF_SORTMEMORY", kAway},
    {1040, "ER_CON_COUNT_ERROR", kAway},
    {1041, "ER_OUT_OF_RESOURCES", kAway},
    {1042, "ER_BAD_HOST_ERROR", kSetup},
    {1044, "ER_DBACCESS_DENIED_ERROR", kSetup},
    {1045, "ER_ACCESS_DENIED_ERROR", kSetup},
    {1046, "ER_NO_DB_ERROR", kSetup},
    {1048, "ER_BAD_NULL_ERROR", kRow},
    {1049, "ER_BAD_DB_ERROR", kSetup},
    {1053, "ER_SERVER_SHUTDOWN", kAway},
    {1054, "ER_BAD_FIELD_ERROR", kSetup},
    {1062, "ER_DUP_ENTRY", kRow},
    {1064, "ER_PARSE_ERROR", kRow},
    {1114, "ER_RECORD_FILE_FULL", kAway},
    {1129, "ER_HOST_IS_BLOCKED", kSetup},
    {1130, "ER_HOST_NOT_PRIVILEGED", kSetup},
    {1133, "ER_PASSWORD_NO_MATCH", kSetup},
    {1135, "ER_CANT_CREATE_THREAD", kAway},
    {1136, "ER_WRONG_VALUE_COUNT_ON_ROW", kRow},
    {1142, "ER_TABLEACCESS_DENIED_ERROR", kSetup},
    {1143, "ER_COLUMNACCESS_DENIED_ERROR", kSetup},
    {1146, "ER_NO_SUCH_TABLE", kSetup},
    {1152, "ER_ABORTING_CONNECTION", kAway},
    // max_allowed_packet below what a statement of ours needs: the user raises it.
    {1153, "ER_NET_PACKET_TOO_LARGE", kSetup},
    {1158, "ER_NET_READ_ERROR", kAway},
    {1159, "ER_NET_READ_INTERRUPTED", kAway},
    {1160, "ER_NET_ERROR_ON_WRITE", kAway},
    {1161, "ER_NET_WRITE_INTERRUPTED", kAway},
    {1169, "ER_DUP_UNIQUE", kRow},
    {1180, "ER_ERROR_DURING_COMMIT", kAway},
    {1184, "ER_NEW_ABORTING_CONNECTION", kAway},
    {1194, "ER_CRASHED_ON_USAGE", kSetup},
    {1195, "ER_CRASHED_ON_REPAIR", kSetup},
    {1203, "ER_TOO_MANY_USER_CONNECTIONS", kAway},
    {1205, "ER_LOCK_WAIT_TIMEOUT", kAway},
    {1206, "ER_LOCK_TABLE_FULL", kAway},
    {1213, "ER_LOCK_DEADLOCK", kAway},
    // A per-hour limit or the account's own connection limit: the next hour,
    // or the next call once a connection ended, gets through.
    {1226, "ER_USER_LIMIT_REACHED", kAway},
    {1227, "ER_SPECIFIC_ACCESS_DENIED_ERROR", kSetup},
    {1251, "ER_NOT_SUPPORTED_AUTH_MODE", kSetup},
    {1263, "ER_WARN_NULL_TO_NOTNULL", kRow},
    {1264, "ER_WARN_DATA_OUT_OF_RANGE", kRow},
    {1265, "WARN_DATA_TRUNCATED", kRow},
    {1275, "ER_SERVER_IS_IN_SECURE_AUTH_MODE", kSetup},
    // read_only and the like: maintenance, or a replica being switched over.
    {1290, "ER_OPTION_PREVENTS_STATEMENT", kAway},
    {1292, "ER_TRUNCATED_WRONG_VALUE", kRow},
    {1317, "ER_QUERY_INTERRUPTED", kAway},
    // A NOT NULL column without a default that a user added to the table.
    {1364, "ER_NO_DEFAULT_FOR_FIELD", kSetup},
    {1365, "ER_DIVISION_BY_ZERO", kRow},
    {1366, "ER_TRUNCATED_WRONG_VALUE_FOR_FIELD", kRow},
    {1367, "ER_ILLEGAL_VALUE_FOR_TYPE", kRow},
    {1406, "ER_DATA_TOO_LONG", kRow},
    {1412, "ER_TABLE_DEF_CHANGED", kAway},
    // The definer of a trigger a user put on the table is gone.
    {1449, "ER_NO_SUCH_USER", kSetup},
    {1637, "ER_TOO_MANY_CONCURRENT_TRXS", kAway},
    {1690, "ER_DATA_OUT_OF_RANGE", kRow},
    {1698, "ER_ACCESS_DENIED_NO_PASSWORD_ERROR", kSetup},
    {1820, "ER_MUST_CHANGE_PASSWORD", kSetup},
    {1836, "ER_READ_ONLY_MODE", kAway},
    {1862, "ER_MUST_CHANGE_PASSWORD_LOGIN", kSetup},
    {1927, "ER_CONNECTION_KILLED", kAway},           // MariaDB; unused by MySQL
    {1969, "ER_STATEMENT_TIMEOUT", kAway},           // MariaDB; unused by MySQL
    {3024, "ER_QUERY_TIMEOUT", kAway},               // MySQL; never sent by MariaDB
    {3032, "ER_SERVER_OFFLINE_MODE", kAway},         // both
    {3118, "ER_ACCOUNT_HAS_BEEN_LOCKED", kSetup},    // MySQL; MariaDB sends 4151
    {3159, "ER_SECURE_TRANSPORT_REQUIRED", kSetup},  // MySQL: the account needs TLS
    {3168, "ER_SERVER_ISNT_AVAILABLE", kAway},       // MySQL
    {3169, "ER_SESSION_WAS_KILLED", kAway},          // MySQL
    {3819, "ER_CHECK_CONSTRAINT_VIOLATED", kRow},    // MySQL; MariaDB sends 4025
    // MariaDB: a CHECK constraint refuses the values. MySQL's 4025 is an
    // InnoDB option of CREATE/ALTER TABLE, which our statements never give.
    {4025, "ER_CONSTRAINT_FAILED", kRow},
    // MySQL: closed for inactivity (wait_timeout). MariaDB's 4031 is about
    // trigger definitions, which our statements never make.
    {4031, "ER_CLIENT_INTERACTION_TIMEOUT", kAway},
    // MariaDB. MySQL's 4151 belongs to bulk loading, which we never do.
    {4151, "ER_ACCOUNT_HAS_BEEN_LOCKED", kSetup},
});

constexpr bool SortedAndUnique() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].code >= kTable[i].code) return false;
  }
  return true;
}
static_assert(SortedAndUnique(), "the table is looked up by binary search: keep it sorted by code");

constexpr bool NamedAndClassed() {
  for (const ServerErrorInfo& e : kTable) {
    if (e.name.empty() || e.error_class == ErrorClass::kUnknown) return false;
  }
  return true;
}
static_assert(NamedAndClassed(), "every entry has the server's name and a class");

}  // namespace

std::span<const ServerErrorInfo> ServerErrors() noexcept {
  return kTable;
}

const ServerErrorInfo* FindServerError(std::uint16_t code) noexcept {
  const auto it =
      std::lower_bound(kTable.begin(), kTable.end(), code,
                       [](const ServerErrorInfo& e, std::uint16_t c) { return e.code < c; });
  return it != kTable.end() && it->code == code ? &*it : nullptr;
}

ErrorClass ClassOf(std::uint16_t code) noexcept {
  const ServerErrorInfo* e = FindServerError(code);
  return e != nullptr ? e->error_class : ErrorClass::kUnknown;
}

}  // namespace tamrix::mysql
