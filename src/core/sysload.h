// Whole-machine statistics that the upload gate and the bridge report: processor load, core
// counts and network byte totals. Linux reads /proc and /sys; every call reads afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace core::sysload {

// System-wide processor utilisation in percent (0 to 100, averaged over all logical processors)
// over `seconds`; blocks the calling thread for that long. Throws core::OSError when /proc/stat
// cannot be read or parsed.
double cpu_percent(double seconds);

// Busy share of two cumulative /proc/stat "cpu" lines, in percent; 0 when no time passed.
// Throws core::ValueError for a line that is not a "cpu" line.
double cpu_percent_between(const std::string& before, const std::string& after);

// Number of physical cores (distinct core sibling sets), nullopt when unknown. Never throws.
std::optional<int> physical_core_count();

// Number of online logical processors, nullopt when unknown. Never throws.
std::optional<int> logical_core_count();

struct NetCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// Byte totals over every interface of /proc/net/dev (or the file at `path`). Throws core::OSError
// when it cannot be read, core::ValueError when it does not parse.
NetCounters net_counters(const std::string& path = "/proc/net/dev");

}  // namespace core::sysload
