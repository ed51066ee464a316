// The machine's processors: whole-system load and core counts. The upload's load gate samples the
// load before every upload and the bridge reports the core count the page sizes its upload pool
// with. Linux reads /proc and /sys; every call reads afresh.
#pragma once

#include <optional>
#include <string>

namespace core::cpu_stats {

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

}  // namespace core::cpu_stats
