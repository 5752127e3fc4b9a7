// The monitor log: comma-separated records of periodic measurements, written by other parts
// of the system into files "monitor_<executable>_<pid>_<yyyymmdd>_<nn>.log" in the user's
// logs folder, as module 19 "MON" of the log control table. Every record has the same number
// of columns:
//
//   <local time>,<identifier>,<text>,,,,,,,,,,,,,,,,,      (17 commas closing the line)
//   <local time>,<text>,,,,,,,,,,,,,,,,,,                 (18 without an identifier)
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/util/uuid.h"

namespace tvn {

class logger_file;

inline constexpr uint32_t kMonitorModule = 19;

// id all zero: the record has no identifier. The monitor file and the table's row are made
// by the first call and kept for the life of the process.
void monitor_log_write(const uuid_t& id, const std::string& text);

// The monitor file, or null before the first record.
logger_file* monitor_log_file();

}  // namespace tvn
