// The chain of statements the MySQL client fuzzer sends, and that
// record_mysql_seeds plays against the real server for its seeds: an OK, a
// result set taken row by row, and an INSERT.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "core/mysql/client.h"

namespace tamrix::fuzz {

/// Counts the rows and cells a chain's result hands over.
class CountingSink final : public mysql::RowSink {
 public:
  std::size_t rows = 0, cells = 0;
  void Row(std::span<const std::optional<std::string>> row) override {
    ++rows;
    cells += row.size();
  }
};

/// Small limits, so that a server's answer passes them easily.
inline constexpr mysql::ResultLimits kChainLimits = {4, 4096, 2};

inline std::array<mysql::Statement, 3> FuzzChain(CountingSink& sink) {
  return {{
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'"},
      {"SELECT id, mpInterval FROM tamrix_config_col", kChainLimits, &sink},
      {"INSERT INTO pv_2025 (x) VALUES (1)", kChainLimits},
  }};
}

}  // namespace tamrix::fuzz
