/*
 * Turns a reading into the tab-separated row text that the spool keeps, and turns that text back
 * into SQL. RowFields builds the text when a row is kept. On replay, RowFault checks each spooled
 * row before InsertHead and AppendRow put it into an INSERT, because AppendRow copies the fields
 * unquoted. StoredKey and AsStored rewrite a row the way the server's columns show it, so rows
 * read back from the server can be matched with spooled ones.
 */
#include "core/log/row.h"

#include <algorithm>
#include <cstdio>

#include "core/block/number_text.h"

namespace tamrix::log {
namespace {

/// A value text as an SQL number: validated as a decimal written with
/// `separator`, then sent with "." exactly as written (no rounding through
/// binary floating point). False for anything that is no number.
bool AppendNumber(std::string& sql, std::string_view text, char separator) {
  // ParseDecimal only validates here: its double is thrown away, so the digits go out as written
  // and "3,14" with separator ',' becomes 3.14.
  double ignored = 0;
  if (!block::ParseDecimal(text, separator, ignored)) return false;
  if (text.front() == '+') text.remove_prefix(1);
  for (const char c : text) sql.push_back(c == separator ? '.' : c);
  return true;
}

/// "[-+]digits[.digits]" with at least one digit: the only field texts a
/// spooled row may hand to an INSERT.
bool IsNumberText(std::string_view t) {
  // Accepts "5.", "-.5" and "+7"; "." and "-" alone fail because no digit was seen.
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  bool digits = false, point = false;
  for (const char c : t) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool IsDateTimeText(std::string_view t) {
  // Checks only the shape, character by character against the pattern, so a fixed width of 19 is
  // guaranteed.
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool ok = kForm[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kForm[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RowFields(const LogSettings& s, std::span<const std::string_view> values,
                                     char decimal_separator, const platform::LocalDateTime& when) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month,
                when.day, when.hour, when.minute, when.second);
  std::string row = stamp;
  auto add = [&](std::string_view text) {
    row += '\t';
    // An empty value stays an empty field, which AppendRow sends as NULL; only a non-empty text
    // that is no number makes the whole row nullopt.
    return text.empty() || AppendNumber(row, text, decimal_separator);
  };
  if (!add(s.SensorId.view())) return std::nullopt;
  for (const std::string_view v : values) {
    if (!add(v)) return std::nullopt;
  }
  return row;
}

void AppendName(std::string& sql, std::string_view name) {
  sql.push_back('`');
  sql += name;
  sql.push_back('`');
}

void AppendRow(std::string& sql, std::string_view row) {
  sql += "('";
  std::size_t tab = row.find('\t');
  // Only the stamp is quoted. Every other field goes in bare, which is why RowFault must pass
  // nothing but number texts.
  sql += row.substr(0, tab);  // the date and time: digits, '-', ':' and a blank
  sql += '\'';
  while (tab != std::string_view::npos) {
    row.remove_prefix(tab + 1);
    tab = row.find('\t');
    const std::string_view field = row.substr(0, tab);
    sql += ", ";
    sql += field.empty() ? std::string_view("NULL") : field;
  }
  sql += ')';
}

std::string InsertHead(const TableLayout& layout, std::string_view table) {
  std::string sql = "INSERT INTO ";
  AppendName(sql, table);
  sql += " (";
  const auto columns = layout.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  sql += ") VALUES ";
  return sql;
}

std::vector<std::string_view> SplitFields(std::string_view row) {
  std::vector<std::string_view> fields;
  // A row with n tabs gives n+1 fields; an empty row gives one empty field.
  for (std::size_t tab; (tab = row.find('\t')) != std::string_view::npos;
       row.remove_prefix(tab + 1)) {
    fields.push_back(row.substr(0, tab));
  }
  fields.push_back(row);
  return fields;
}

// A spool file is only a file: what it holds must never become SQL of its own.
std::string RowFault(std::string_view row, const TableLayout& layout) {
  const std::vector<std::string_view> fields = SplitFields(row);
  const std::size_t wanted = layout.columns.size();
  // For example, a row of 4 fields for a 5-column layout is refused before any SQL is built.
  if (fields.size() != wanted) {
    return std::to_string(fields.size()) + " fields where the table takes " +
           std::to_string(wanted);
  }
  if (!IsDateTimeText(fields[0])) return "the date and time is not YYYY-MM-DD hh:mm:ss";
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!fields[i].empty() && !IsNumberText(fields[i])) return "a field is no number";
  }
  return {};
}

std::string AsStored(std::string_view t, unsigned scale) {
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const std::size_t point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
  std::string digits(whole);
  for (std::size_t i = 0; i < scale; ++i) digits.push_back(i < fraction.size() ? fraction[i] : '0');
  // Half away from zero on the magnitude: "9.995" at scale 2 makes "999", the next digit '5'
  // carries through every '9', and a '1' is put in front, giving "1000", shown as "10.00".
  if (fraction.size() > scale && fraction[scale] >= '5') {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  // At least one digit before the point.
  while (digits.size() < scale + 1) digits.insert(digits.begin(), '0');
  // Leading zeros go, but never the one digit before the point: "007.5" at scale 1 gives "0075",
  // which becomes "75" and then "7.5".
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - scale - 1);
  digits.erase(0, first);
  if (scale > 0) digits.insert(digits.end() - static_cast<std::ptrdiff_t>(scale), '.');
  // "-0.004" at scale 2 rounds to "0.00", and the sign is dropped so it matches the server's zero.
  const bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero) ? "-" + digits : digits;
}

std::string StoredKey(std::string_view row, const TableLayout& layout) {
  std::string key;
  const std::vector<std::string_view> fields = SplitFields(row);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) key += '\t';
    // The stamp is kept as is, an empty field becomes kNullCell, and every other field is rounded
    // to the layout's one stored_decimals.
    if (i == 0) {
      key += fields[i];
    } else if (fields[i].empty()) {
      key += kNullCell;
    } else {
      key += AsStored(fields[i], layout.stored_decimals);
    }
  }
  return key;
}

std::string CreateTableStatement(const TableLayout& layout, std::string_view table) {
  const std::span<const std::string_view> lines = layout.create_lines;
  std::string sql;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) sql += "\r\n";
    std::string_view line = lines[i];
    // Every "&Mtime" in a line becomes the backticked table name; 6 is that placeholder's length.
    // Lines are joined with CRLF.
    for (std::size_t at; (at = line.find("&Mtime")) != std::string_view::npos;) {
      sql += line.substr(0, at);
      AppendName(sql, table);
      line.remove_prefix(at + 6);
    }
    sql += line;
  }
  return sql;
}

}  // namespace tamrix::log
