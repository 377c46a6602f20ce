// One reading as a row: the text the spool keeps and the INSERT sends, the
// checks that keep a spool file's text from becoming SQL of its own, and the
// row as the server hands it back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "core/mysql/client.h"
#include "core/platform/local_time.h"

namespace tamrix::log {

// A database of a few thousand tables is large; this leaves ample room and
// still bounds what a server can make one log call read.
inline constexpr mysql::ResultLimits kTableListLimits{100000, 8u << 20, 1};
// Every other statement answers with an OK, or (a probe) one row.
inline constexpr mysql::ResultLimits kSmallResult{4, 16u << 10, 1};

/// The row's fields joined by tabs: the date and time, then the sensor id and
/// the values as SQL numbers ("" for NULL). nullopt when a value is no number.
std::optional<std::string> RowFields(const LogSettings& s, std::span<const std::string_view> values,
                                     char decimal_separator, const platform::LocalDateTime& when);

/// A name we validated as a plain identifier, in backticks, so that names such
/// as 1e1_2026 (which MySQL would read as a number) still name a table.
void AppendName(std::string& sql, std::string_view name);
/// "(...)" of one row for a VALUES list.
void AppendRow(std::string& sql, std::string_view row);
/// "INSERT INTO `table` (columns...) VALUES ".
std::string InsertHead(const TableLayout& layout, std::string_view table);

std::vector<std::string_view> SplitFields(std::string_view row);
/// Why a spooled row cannot be an INSERT's row for `layout`; empty when it can.
std::string RowFault(std::string_view row, const TableLayout& layout);

/// A number text as a decimal column of `scale` decimals shows it: rounded
/// half away from zero, no leading zeros, no sign on zero.
std::string AsStored(std::string_view number, unsigned scale);
/// A NULL cell, which no field text can be.
inline constexpr char kNullCell[] = "\\N";
/// A row's identity as the server would hand it back: the date and time, then
/// every field as its column shows it.
std::string StoredKey(std::string_view row, const TableLayout& layout);

}  // namespace tamrix::log
