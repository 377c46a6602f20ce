// The highest row number this process knows of in each table, per
// destination: a row sent after it was learned can only be numbered above it,
// so looking for that row reads the rows after it, not the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/mysql/client.h"

namespace tamrix::log {

struct TableLayout;

/// The number learned for `table` at `destination`; nullopt when none is.
std::optional<std::uint64_t> KnownKeyFloor(std::string_view destination, std::string_view table);
/// Learns `key` (only ever raises what is known).
void NoteKey(std::string_view destination, std::string_view table, std::uint64_t key);
/// A table this process just created starts from nothing.
void ForgetKeys(std::string_view destination, std::string_view table);
/// Asks the server for the table's highest number (0 for an empty table) and
/// learns it. nullopt when the server could not say: a table without the
/// key column, or a lost connection (the connection's error says which).
std::optional<std::uint64_t> AskKeyFloor(mysql::Connection& conn, const TableLayout& layout,
                                         std::string_view destination, std::string_view table);

}  // namespace tamrix::log
