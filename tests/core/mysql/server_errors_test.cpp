// The table of the server's error numbers: each code the log must sort has
// its class and the server's own name, and a number it does not know is
// kUnknown (which keeps the row).
#include "core/mysql/server_errors.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tamrix::mysql {
namespace {

// One row of the expected table: the code, the server's symbolic name, and the class the log sorts
// it into.
struct Expected {
  std::uint16_t code;
  std::string_view name;
  ErrorClass error_class;
};

// Short aliases keep each row of kExpected on one line.
constexpr ErrorClass kAway = ErrorClass::kServerAway;
constexpr ErrorClass kSetup = ErrorClass::kSetup;
constexpr ErrorClass kRow = ErrorClass::kRowContent;

// 45 rows: 16 kServerAway, 15 kSetup and 14 kRowContent; 3118 and 4151 share a name, so names may
// repeat while each code appears once.
constexpr Expected kExpected[] = {
    // Waiting fixes these.
    {1021, "ER_DISK_FULL", kAway},
    {1037, "ER_OUTOFMEMORY", kAway},
    {1038, "ER_OUT_OF_SORTMEMORY", kAway},
    {1040, "ER_CON_COUNT_ERROR", kAway},
    {1041, "ER_OUT_OF_RESOURCES", kAway},
    {1053, "ER_SERVER_SHUTDOWN", kAway},
    {1114, "ER_RECORD_FILE_FULL", kAway},
    {1152, "ER_ABORTING_CONNECTION", kAway},
    {1184, "ER_NEW_ABORTING_CONNECTION", kAway},
    {1203, "ER_TOO_MANY_USER_CONNECTIONS", kAway},
    {1205, "ER_LOCK_WAIT_TIMEOUT", kAway},
    {1213, "ER_LOCK_DEADLOCK", kAway},
    {1226, "ER_USER_LIMIT_REACHED", kAway},
    {1290, "ER_OPTION_PREVENTS_STATEMENT", kAway},
    {1927, "ER_CONNECTION_KILLED", kAway},
    {4031, "ER_CLIENT_INTERACTION_TIMEOUT", kAway},
    // The user fixes these.
    {1044, "ER_DBACCESS_DENIED_ERROR", kSetup},
    {1045, "ER_ACCESS_DENIED_ERROR", kSetup},
    {1049, "ER_BAD_DB_ERROR", kSetup},
    {1054, "ER_BAD_FIELD_ERROR", kSetup},
    {1129, "ER_HOST_IS_BLOCKED", kSetup},
    {1130, "ER_HOST_NOT_PRIVILEGED", kSetup},
    {1142, "ER_TABLEACCESS_DENIED_ERROR", kSetup},
    {1143, "ER_COLUMNACCESS_DENIED_ERROR", kSetup},
    {1146, "ER_NO_SUCH_TABLE", kSetup},
    {1227, "ER_SPECIFIC_ACCESS_DENIED_ERROR", kSetup},
    {1364, "ER_NO_DEFAULT_FOR_FIELD", kSetup},
    {1820, "ER_MUST_CHANGE_PASSWORD", kSetup},
    {1862, "ER_MUST_CHANGE_PASSWORD_LOGIN", kSetup},
    {3118, "ER_ACCOUNT_HAS_BEEN_LOCKED", kSetup},
    {4151, "ER_ACCOUNT_HAS_BEEN_LOCKED", kSetup},
    // The row itself is refused.
    {1048, "ER_BAD_NULL_ERROR", kRow},
    {1062, "ER_DUP_ENTRY", kRow},
    {1064, "ER_PARSE_ERROR", kRow},
    {1136, "ER_WRONG_VALUE_COUNT_ON_ROW", kRow},
    {1263, "ER_WARN_NULL_TO_NOTNULL", kRow},
    {1264, "ER_WARN_DATA_OUT_OF_RANGE", kRow},
    {1265, "WARN_DATA_TRUNCATED", kRow},
    {1292, "ER_TRUNCATED_WRONG_VALUE", kRow},
    {1365, "ER_DIVISION_BY_ZERO", kRow},
    {1366, "ER_TRUNCATED_WRONG_VALUE_FOR_FIELD", kRow},
    {1367, "ER_ILLEGAL_VALUE_FOR_TYPE", kRow},
    {1406, "ER_DATA_TOO_LONG", kRow},
    {1690, "ER_DATA_OUT_OF_RANGE", kRow},
    {4025, "ER_CONSTRAINT_FAILED", kRow},
};

// Each row is checked twice: FindServerError must return an entry with the same code, name and
// class, and ClassOf must agree with it.
TEST(ServerErrors, EachCodeHasItsClassAndTheServersName) {
  for (const Expected& e : kExpected) {
    // Puts the code into any failure message from this iteration.
    SCOPED_TRACE(e.code);
    const ServerErrorInfo* info = FindServerError(e.code);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, e.code);
    EXPECT_EQ(info->name, e.name);
    EXPECT_EQ(info->error_class, e.error_class);
    EXPECT_EQ(ClassOf(e.code), e.error_class);
  }
}

// The er:: constants must point at real table entries carrying the expected names.
TEST(ServerErrors, TheNamedNumbersAreTheTablesEntries) {
  const std::pair<std::uint16_t, std::string_view> named[] = {
      {er::kDbAccessDenied, "ER_DBACCESS_DENIED_ERROR"},
      {er::kAccessDenied, "ER_ACCESS_DENIED_ERROR"},
      {er::kBadDb, "ER_BAD_DB_ERROR"},
      {er::kNoSuchTable, "ER_NO_SUCH_TABLE"},
      {er::kTableAccessDenied, "ER_TABLEACCESS_DENIED_ERROR"},
      {er::kBadField, "ER_BAD_FIELD_ERROR"},
  };
  for (const auto& [code, name] : named) {
    const ServerErrorInfo* info = FindServerError(code);
    ASSERT_NE(info, nullptr) << code;
    EXPECT_EQ(info->name, name);
  }
}

// Codes FindServerError does not find give nullptr, and ClassOf maps them to kUnknown instead of
// failing.
TEST(ServerErrors, ACodeTheTableDoesNotKnowIsUnknown) {
  // Around and between the entries, the ends of the range, and client-side numbers.
  const std::uint16_t unknown[] = {0,    1,    999,  1000, 1020, 1022, 1043,
                                   1047, 1999, 2006, 2013, 4030, 4152, 65535};
  // 1020 and 1022 flank 1021, 1043 precedes 1044, 4030 and 4152 bracket the outermost entries, and
  // 0 and 65535 are the ends of uint16_t.
  for (const std::uint16_t code : unknown) {
    SCOPED_TRACE(code);
    EXPECT_EQ(FindServerError(code), nullptr);
    EXPECT_EQ(ClassOf(code), ErrorClass::kUnknown);
  }
}

// Walks the whole table, not just kExpected, so every row is held to the same rules.
TEST(ServerErrors, EveryEntryIsFoundByItsOwnCode) {
  const auto all = ServerErrors();
  // The table must hold at least the 45 rows listed above.
  ASSERT_GE(all.size(), std::size(kExpected));
  for (const ServerErrorInfo& e : all) {
    // Pointer identity means lookup returns this very entry; if two entries shared a code, one of
    // them would fail here.
    EXPECT_EQ(FindServerError(e.code), &e) << e.code;
    // Every name carries the server's ER_ or WARN_ prefix.
    EXPECT_TRUE(e.name.starts_with("ER_") || e.name.starts_with("WARN_")) << e.code;
  }
}

}  // namespace
}  // namespace tamrix::mysql
