/*
 * Parses an environment file one character at a time and sets its variables. ParseEnvironmentFile
 * walks `text` with a single index, counting lines for its messages, and appends each NAME=VALUE
 * pair in file order. A name given twice therefore appears twice, and the later one is set last.
 * Quotes, backslashes and line joins are all handled inside the value loop. LoadEnvironmentFile
 * sets variables only after the whole text has parsed, so a bad line leaves the environment
 * untouched.
 */
#include "host/env_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/system.h"

namespace tamrix::host {

namespace {

// '\r' counts as a blank, so a CRLF file parses like an LF one; '\n' is not a blank, because it
// ends a line.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Letters, digits and '_', not starting with a digit: "_A1" passes, while "1A", "A-B" and "" fail.
bool ValidName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ParseEnvironmentFile(const std::string& text, EnvironmentVariables& out, std::string& error) {
  std::size_t i = 0;
  int line = 1;
  const auto skip_blanks = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  while (i < text.size()) {
    skip_blanks();
    if (i >= text.size()) break;
    if (text[i] == '\n') {
      ++i, ++line;
      continue;
    }
    if (text[i] == '#' || text[i] == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    // The message names the line where the assignment starts, even when a quoted value runs on
    // over later lines.
    const int at = line;
    std::string name;
    while (i < text.size() && text[i] != '=' && text[i] != '\n') name += text[i++];
    while (!name.empty() && IsSpace(name.back())) name.pop_back();
    // The parse stops when no '=' comes before the line's end or the name is invalid: "FOO" and
    // "1X=2" both give "N: expected NAME=VALUE".
    if (i >= text.size() || text[i] != '=' || !ValidName(name)) {
      error = std::to_string(at) + ": expected NAME=VALUE";
      return false;
    }
    ++i;
    skip_blanks();
    std::string value;
    std::size_t trailing = 0;  // unquoted blanks at the end, dropped
    while (i < text.size() && text[i] != '\n') {
      const char c = text[i];
      // A quote may start anywhere in the value, and pieces join: a="b"c gives "bc". Inside '...'
      // every character is kept; inside "..." a backslash keeps the character after it, and a
      // backslash before a newline drops both.
      if (c == '\'' || c == '"') {
        const char quote = c;
        ++i;
        while (i < text.size() && text[i] != quote) {
          // A newline inside quotes stays in the value and still advances the line count.
          if (text[i] == '\n') ++line;
          if (quote == '"' && text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] == '\n') {
              ++line, ++i;
              continue;
            }
          }
          value += text[i++];
        }
        if (i >= text.size()) {
          error = std::to_string(at) + ": " + name + ": the quote is not closed";
          return false;
        }
        ++i;
        // `trailing` counts only unquoted blanks after the last quote or escape. So `A = x  `
        // gives "x", while `A="x "` keeps "x ".
        trailing = 0;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == '\n') {
          i += 2, ++line;
          continue;
        }
        value += text[i + 1];
        i += 2;
        trailing = 0;
      } else {
        trailing = IsSpace(c) ? trailing + 1 : 0;
        value += c;
        ++i;
      }
    }
    // Only the blanks counted since the last quoted or escaped piece are cut.
    value.erase(value.size() - trailing);
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool LoadEnvironmentFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    // EACCES gets a hint to run with sudo.
    if (errno == EACCES) error += " (the service's file is root's: run this with sudo)";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  EnvironmentVariables vars;
  std::string why;
  if (!ParseEnvironmentFile(text.str(), vars, why)) {
    // `why` is "LINE: why", so the message reads "PATH:LINE: why".
    error = path + ":" + why;
    return false;
  }
  for (const auto& [name, value] : vars) SetEnvironment(name.c_str(), value);
  return true;
}

}  // namespace tamrix::host
