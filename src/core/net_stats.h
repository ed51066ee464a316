// The machine's network byte counters, summed over every interface: the bridge samples them twice
// to report the current throughput. Linux reads /proc/net/dev afresh on every call.
#pragma once

#include <cstdint>
#include <string>

namespace core::net_stats {

struct NetCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// Byte totals over every interface of /proc/net/dev (or the file at `path`). Throws core::OSError
// when it cannot be read, core::ValueError when it does not parse.
NetCounters net_counters(const std::string& path = "/proc/net/dev");

}  // namespace core::net_stats
