// The meter's table in the measurement log: its columns, the statement that
// creates it and its configuration table, handed to the log as data.
#pragma once

#include <array>
#include <string_view>

#include "core/log/log.h"
#include "meter/telegram.h"

namespace tamrix::meter {

/// The columns in table order: date-time, sensor id, then the logged values
/// of kMeterValues by their log column.
inline constexpr std::array<std::string_view, kLoggedValueCount + 2> kLogColumns = [] {
  std::array<std::string_view, kLoggedValueCount + 2> columns{"DatumTijd", "sensorid"};
  for (std::size_t i = 0; i < kLoggedValueCount; ++i) columns[i + 2] = kLogColumnNames[i];
  return columns;
}();

/// Users' tables were created with exactly these lines; they stay as they are.
inline constexpr std::array<std::string_view, 26> kCreateLines = {
    "CREATE TABLE &Mtime",
    "(",
    "DatumTijd datetime(0),",
    "sensorid decimal(9,2),",
    "M181     decimal(9,2) not null,",
    "M182     decimal(9,2) not null,",
    "M281     decimal(9,2) not null,",
    "M282     decimal(9,2) not null,",
    "M170     decimal(9,2) not null,",
    "M270     decimal(9,2) not null,",
    "M3270    decimal(9,2) not null,",
    "M5270    decimal(9,2) not null,",
    "M7270    decimal(9,2) not null,",
    "M3170    decimal(9,2) not null,",
    "M5170    decimal(9,2) not null,",
    "M7170    decimal(9,2) not null,",
    "M2170    decimal(9,2) not null,",
    "M4170    decimal(9,2) not null,",
    "M6170    decimal(9,2) not null,",
    "M2270    decimal(9,2) not null,",
    "M4270    decimal(9,2) not null,",
    "M6270    decimal(9,2) not null,",
    "Gas      decimal(9,2) not null,",
    "Tar      decimal(9,2) not null,",
    "Teller   int PRIMARY KEY AUTO_INCREMENT",
    ");",
};

inline constexpr log::TableLayout kLogLayout{kLogColumns, kCreateLines, "tamrix_config_P1",
                                             "Teller", 2};

}  // namespace tamrix::meter
