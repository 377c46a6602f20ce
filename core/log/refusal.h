// What a failed statement means for the row that was on its way.
#pragma once

#include "core/mysql/client.h"
#include "core/mysql/server_errors.h"

namespace tamrix::log {

/// The server refused the row for what it holds: sending it again can never
/// succeed, so it must not stay in front of the rows behind it.
inline bool RefusedForContent(const mysql::Connection& conn) {
  return conn.failure() == mysql::Failure::kServer &&
         mysql::ClassOf(conn.server_error_code()) == mysql::ErrorClass::kRowContent;
}

/// Every other failure keeps the row: the server away, busy or full, a setup
/// a user can fix, a time-out, an answer we could not read, a number we do
/// not know. A row is never dropped on a guess.
inline bool KeepFor(const mysql::Connection& conn) {
  return !RefusedForContent(conn);
}

/// The connection is gone: a statement sent may or may not have run.
inline bool ConnectionLost(const mysql::Connection& conn) {
  return mysql::ConnectionFailed(conn.failure());
}

}  // namespace tamrix::log
