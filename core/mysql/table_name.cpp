/*
 * Finds a wanted table name among names the server listed, preferring an exact match and otherwise
 * taking the first one that differs only in ASCII letter case.
 */
#include "core/mysql/table_name.h"

namespace tamrix::mysql {

namespace {

// Only A to Z are folded; any other byte must match as is.
char Lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

NameMatch MatchTableName(std::string_view listed, std::string_view wanted) noexcept {
  if (listed == wanted) return NameMatch::kExact;
  if (listed.size() != wanted.size()) return NameMatch::kNone;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (Lower(listed[i]) != Lower(wanted[i])) return NameMatch::kNone;
  }
  return NameMatch::kOtherCase;
}

std::optional<std::string> FindTableName(std::span<const std::string> listed,
                                         std::string_view wanted) {
  std::optional<std::string> found;
  for (const std::string& name : listed) {
    switch (MatchTableName(name, wanted)) {
      case NameMatch::kExact:
        return name;
      case NameMatch::kOtherCase:
        // A case-only match is kept but the scan goes on, since a later exact match wins.
        if (!found) found = name;
        break;
      case NameMatch::kNone:
        break;
    }
  }
  return found;
}

}  // namespace tamrix::mysql
