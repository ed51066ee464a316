// The local records as the page meets them, in a temporary home folder on the machine's disk.
//   record_upload: one more record into a history of 10,000 records (about 3 MB); each call reads
//     and parses the whole file and rewrites it through a temporary file, flushed and renamed.
//     Goal: median under 30 ms per call.
//   record_upload from two processes at once (two instances sharing one home), 40 calls each into
//     that history: each call waits for the other's rewrite. Goal: every record kept; the time per
//     call is reported.
//   record_event: 8 threads recording at once. Goal: over 20,000 lines per second, with every line
//     of every thread in the file, whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/event_log.h"
#include "core/fsutil.h"
#include "core/history.h"
#include "core/paths.h"
#include "support/bench_util.h"
#include "support/other_instance.h"
#include "support/test_util.h"

namespace {

using core::history::json;
using Clock = std::chrono::steady_clock;

// A record as the page builds one after the backend confirmed an upload.
json upload_record(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "2024-10-%02d_%02d-%02d-00-front.mp4", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
  return {{"fileName", name},
          {"path", std::string("/media/user/DASHCAM/TeslaCam/RecentClips/") + name},
          {"hash", std::string(64, "0123456789abcdef"[i % 16])},
          {"sizeBytes", 41943040 + i},
          {"type", "recent"},
          {"uploadedAt", 1717243200.25 + i},
          {"note", "Caf\xC3\xA9 upload " + std::to_string(i)}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bench_record_upload() {
  constexpr int kRecords = 10000, kCalls = 41;
  json records = json::array();
  for (int i = 0; i < kRecords; ++i) records.push_back(upload_record(i));
  core::history::save_history(records);
  const std::string path = core::fsutil::join(core::paths::data_dir(), core::history::FILE_NAME);
  const size_t bytes = core::fsutil::read_file(path).size();

  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    const json record = upload_record(kRecords + i);
    const auto t0 = Clock::now();
    core::history::record_upload(record);
    ms.push_back(testutil::seconds_since(t0) * 1000);
  }
  const bool all_there = core::history::load_history().size() == static_cast<size_t>(kRecords + kCalls);
  const double m = median(ms);
  std::printf("record_upload into %d records (%.1f MB): median %.1f ms per call, min %.1f, max %.1f "
              "(goal: median under 30 ms)%s\n",
              kRecords, static_cast<double>(bytes) / 1e6, m, *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), all_there ? "" : " -- RECORDS MISSING");
  return all_there && m < 30;
}

bool bench_record_upload_from_two_processes() {
  constexpr int kProcesses = 2, kCalls = 40;
  const size_t before = core::history::load_history().size();
  std::vector<std::function<int()>> recorders;
  for (int p = 0; p < kProcesses; ++p)
    recorders.push_back([p] {
      for (int i = 0; i < kCalls; ++i) core::history::record_upload(upload_record(1000000 * (p + 1) + i));
      return 0;
    });
  const auto t0 = Clock::now();
  const std::vector<int> statuses = testutil::exit_statuses_at_once(recorders);
  const double secs = testutil::seconds_since(t0);
  const size_t kept = core::history::load_history().size() - before;
  const bool all_kept = kept == static_cast<size_t>(kProcesses * kCalls) &&
                        statuses == std::vector<int>(kProcesses, 0);
  std::printf("record_upload from %d processes at once, %d calls each: %.1f ms per call on the whole, %zu of %d "
              "records kept (goal: every record kept)%s\n",
              kProcesses, kCalls, secs * 1000 / (kProcesses * kCalls), kept, kProcesses * kCalls,
              all_kept ? "" : " -- RECORDS LOST");
  return all_kept;
}

bool bench_record_event() {
  constexpr int kThreads = 8, kPerThread = 5000;
  ::unlink(core::event_log::log_path().c_str());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &go] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i)
        core::event_log::record({{"type", "upload_progress"}, {"thread", t}, {"seq", i}, {"file", "caf\xC3\xA9.mp4"}});
    });
  const auto t0 = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double secs = testutil::seconds_since(t0);

  // Every line whole and parseable, and every (thread, seq) pair exactly once.
  const std::string text = core::fsutil::read_file(core::event_log::log_path());
  std::vector<int> seen(kThreads * kPerThread, 0);
  size_t lines = 0, torn = 0;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1, ++lines) {
    json line = json::parse(text.substr(p, nl - p), nullptr, false);
    if (line.is_discarded() || !line.contains("thread") || !line.contains("seq")) {
      ++torn;
      continue;
    }
    ++seen[line["thread"].get<int>() * kPerThread + line["seq"].get<int>()];
  }
  const bool whole = torn == 0 && text.back() == '\n' && std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; });
  const double rate = static_cast<double>(kThreads * kPerThread) / secs;
  std::printf("record_event from %d threads: %.0f lines/s (%zu lines, %zu torn) (goal: over 20000 lines/s, none "
              "lost or torn)%s\n",
              kThreads, rate, lines, torn, whole ? "" : " -- LINES LOST OR TORN");
  return whole && rate > 20000;
}

}  // namespace

int main() {
  testutil::ScopedHome home;
  const bool uploads = bench_record_upload();
  const bool two_processes = bench_record_upload_from_two_processes();
  const bool events = bench_record_event();
  const bool met = uploads && two_processes && events;
  std::printf("%s\n", met ? "all goals met" : "GOAL MISSED");
  return met ? 0 : 1;
}
