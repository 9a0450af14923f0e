#pragma once
// How many logs of one kind are kept. Each start makes new log files (the serial
// traffic logs, the dial log, named after the tick count); before a new one is
// made, the older ones of its kind are pruned here so that the log folder does not
// grow with every start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

// In folder (not below it), the logs whose file name begins with prefix and ends
// with ".log" are pruned: a log is such a file with its numbered older parts
// ("<name>.log.1", ".2", ...). The newest keepLogs logs (by their latest change)
// are kept as long as their total size stays within maxBytes; the newest one is
// always kept. The rest are removed, and so is nothing else (no other names, no
// folders, no symbolic links). Returns the number of files removed.
std::size_t pruneLogs(const std::string& folder, std::string_view prefix, std::size_t keepLogs,
                      std::uintmax_t maxBytes);

}  // namespace tessaly
