// How a table name the server listed answers to the name a caller wants. A
// server compares table names by letter case or not (@@lower_case_table_names:
// 0 on Linux by default, 1 on Windows), and lists them as stored; the blocks
// take a table under another letter case as theirs, so that a server that
// folds names (or a table made by hand) never gets a second one. The log and
// the probe both decide through this, so they name the same table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrix::mysql {

enum class NameMatch {
  kNone,
  kOtherCase,  ///< the same letters in another case: taken when no exact match is listed
  kExact,
};

NameMatch MatchTableName(std::string_view listed, std::string_view wanted) noexcept;

/// The listed name that stands for `wanted`: the exact one, else one in another letter case.
std::optional<std::string> FindTableName(std::span<const std::string> listed,
                                         std::string_view wanted);

}  // namespace tamrix::mysql
