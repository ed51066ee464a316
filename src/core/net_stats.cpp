/*
 * Reads the file once and adds up the receive and transmit byte columns of its interface lines,
 * throwing at the first line that does not fit.
 */
#include "core/net_stats.h"

#include <sstream>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"

namespace core::net_stats {

NetCounters net_counters(const std::string& path) {
  // Two header lines, then "iface: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
  std::istringstream in(fsutil::read_file(path));
  std::string line;
  NetCounters total;
  for (int lineno = 0; std::getline(in, line); ++lineno) {
    if (lineno < 2) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) throw ValueError("unexpected line in " + path + ": " + line);
    std::istringstream fields(line.substr(colon + 1));
    std::vector<std::uint64_t> v;
    for (std::uint64_t x; fields >> x;) v.push_back(x);
    // Index 8 must exist: "eth0: 10 1 0 0 0 0 0 0 20" adds 10 received and 20 sent.
    if (v.size() < 9) throw ValueError("unexpected line in " + path + ": " + line);
    total.received += v[0];
    total.sent += v[8];
  }
  return total;
}

}  // namespace core::net_stats
