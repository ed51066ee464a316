// Small helpers for the benchmark programs: wall time of a command run as a whole process,
// the process's peak memory, bytes read so far, a cold page cache and medians.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testutil {

// Runs the command (looked up on PATH) with its standard output discarded; returns its wall time
// in seconds, or -1 when it could not be started or failed.
double time_command(const std::vector<std::string>& argv);

// Peak resident memory of this process in KB.
long max_rss_kb();

// Resident memory of this process now, in KB.
long current_rss_kb();

// The median of `values` (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);

// Seconds since `t0` on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point t0);

// CPU time the calling thread has used, in seconds: the work's own cost, whatever else the
// machine runs meanwhile.
double thread_cpu_seconds();

// A counter of this process's /proc/self/io by its name ("rchar", "read_bytes"), 0 when absent.
unsigned long long proc_io(const std::string& key);

// Writes dirty pages out and drops the whole machine's page cache, so the next read of a file
// comes from its device. Root only; false (nothing dropped) otherwise.
bool drop_page_cache();

}  // namespace testutil
