// The inverter's table in the measurement log: its columns, the statement
// that creates it and its configuration table, handed to the log as data.
#pragma once

#include <array>
#include <string_view>

#include "core/log/log.h"

namespace tamrix::inverter {

/// The columns in table order: date-time, sensor id, then the eight logged values.
inline constexpr std::array<std::string_view, 10> kLogColumns = {
    "DatumTijd", "SensorID", "Tmp", "EToday", "VPV", "IPV", "PAC", "VAC", "ETOT", "ETIM"};

/// The output pin of the reading value that feeds each value column, in column order.
inline constexpr std::array<std::string_view, kLogColumns.size() - 2> kLoggedPins = {
    "$Tmp", "$Etdy", "$VPV", "$IPV", "$PAC", "$VAC", "$Etot", "$UpT"};

/// Users' tables were created with exactly these lines; they stay as they are.
inline constexpr std::array<std::string_view, 14> kCreateLines = {
    "CREATE TABLE &Mtime",
    "(",
    "DatumTijd datetime(0),",
    "SensorID  decimal(9,2),",
    "Tmp       decimal(9,2) not null,",
    "EToday    decimal(9,2) not null,",
    "VPV       decimal(9,2) not null,",
    "IPV       decimal(9,2) not null,",
    "PAC       decimal(9,2) not null,",
    "VAC       decimal(9,2) not null,",
    "ETOT      decimal(9,2) not null,",
    "ETIM      decimal(9,2) not null,",
    "Teller int PRIMARY KEY AUTO_INCREMENT",
    ");",
};

inline constexpr log::TableLayout kLogLayout{kLogColumns, kCreateLines, "tamrix_config_col",
                                             "Teller", 2};

}  // namespace tamrix::inverter
