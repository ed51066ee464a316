/*
 * Measures processor load and counts cores from what the Linux kernel reports. Load comes from two
 * readings of the aggregate counters: each line is parsed into total and idle time, and the busy
 * share of the difference is the result. The core counts are independent of that and give nullopt
 * when no positive number is found.
 */
#include "core/cpu_stats.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

namespace core::cpu_stats {

namespace {

// First line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
std::string read_cpu_line() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) throw OSError::from_errno(errno ? errno : EIO, "read /proc/stat");
  return line;
}

struct CpuTimes {
  double total = 0;
  double idle = 0;
};

CpuTimes parse_cpu_line(const std::string& line) {
  std::istringstream in(line);
  std::string label;
  in >> label;
  if (label != "cpu") throw ValueError("not a cpu line: " + line);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  if (v.size() < 4) throw ValueError("short cpu line: " + line);
  CpuTimes t;
  for (double x : v) t.total += x;
  // Guest time is already counted in user and nice.
  if (v.size() > 8) t.total -= v[8];
  if (v.size() > 9) t.total -= v[9];
  // Waiting for I/O counts as idle, so a machine blocked on its disk does not look busy.
  t.idle = v[3] + (v.size() > 4 ? v[4] : 0);  // idle and iowait
  return t;
}

std::optional<int> positive(long n) {
  // Also covers the -1 that sysconf returns on failure.
  if (n <= 0) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

// The order of the samples matters. From "cpu 100 0 100 800" to "cpu 130 0 120 950" the total
// grows by 200 and idle by 150, so 50 of 200 is 25 percent.
double cpu_percent_between(const std::string& before, const std::string& after) {
  CpuTimes a = parse_cpu_line(before);
  CpuTimes b = parse_cpu_line(after);
  double total = b.total - a.total;
  double busy = total - (b.idle - a.idle);
  // Samples taken within one tick can be equal, and this keeps the division from running on zero.
  if (total <= 0) return 0.0;
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

// Blocks the calling thread for the whole interval.
double cpu_percent(double seconds) {
  std::string before = read_cpu_line();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return cpu_percent_between(before, read_cpu_line());
}

std::optional<int> physical_core_count() {
  namespace fs = std::filesystem;
  // Hardware threads of one core list the same siblings, so cpu0 and cpu4 both reading "0,4" add a
  // single entry.
  std::set<std::string> cores;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename();
    // Keeps cpu0 or cpu12 and skips neighbours such as cpufreq.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), ::isdigit))
      continue;
    for (const char* file : {"topology/core_cpus_list", "topology/thread_siblings_list"}) {
      std::ifstream in(entry.path() / file);
      std::string siblings;
      if (in && std::getline(in, siblings)) {
        cores.insert(siblings);
        break;
      }
    }
  }
  return positive(static_cast<long>(cores.size()));
}

std::optional<int> logical_core_count() { return positive(::sysconf(_SC_NPROCESSORS_ONLN)); }

}  // namespace core::cpu_stats
