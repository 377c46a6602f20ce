// Rows that could reach neither the spool nor a side file (the spool folder
// cannot be written), waiting in the plug-in's memory for a call that can
// keep them. Bounded: past kMemoryRows the oldest go, counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/log/spool.h"

namespace tamrix::log {

inline constexpr std::size_t kMemoryRows = 1000;

void WaitInMemory(std::string_view plugin, KeptRow row, LogReport& report);
std::size_t WaitingInMemory(std::string_view plugin);
/// With the spool lock held: moves the rows that waited in memory into their
/// spools, oldest first.
void MoveWaitingRows(const std::string& directory, std::string_view plugin, LogReport& report);

}  // namespace tamrix::log
