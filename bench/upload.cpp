// Loopback HTTPS upload throughput: our uploads against `curl -T` of the same files, both with as
// many concurrent uploads as the page would run (the core count), plus the peak memory of ours.
// Usage: bench_upload [files=60] [megabytes_per_file=40]   (default: 10 minutes x 6 cameras)
// The load gate measures for 0.2 s before every upload by design, so the whole call is also shown
// without it: that is the transfer that competes with curl.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_flag.h"
#include "core/storage/s3_upload.h"
#include "support/bench_util.h"
#include "support/https_server.h"
#include "support/test_util.h"

namespace s3 = core::storage::s3_upload;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `job(file)` over every file with `workers` threads; returns the wall time.
template <typename Job>
double run_pool(const std::vector<std::string>& files, int workers, Job job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  double t0 = now_s();
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) job(files[i]);
    });
  for (auto& t : pool) t.join();
  return now_s() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 60;
  const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
  const int workers = s3::cpu_core_count();
  double load_avg = 0;
  getloadavg(&load_avg, 1);
  testutil::ScopedHome home;
  testutil::TempDir dir;

  testutil::TestCa ca;
  testutil::ScopedTrust trust(ca);
  testutil::Behaviour sink;
  sink.keep_bodies = false;
  testutil::HttpsServer server(ca.issue({"IP:127.0.0.1"}), sink);

  std::printf("writing %d files of %zu MB...\n", count, mb);
  std::vector<std::string> files;
  std::mt19937_64 gen(1);
  std::string block(mb << 20, '\0');
  for (int i = 0; i < count; ++i) {
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
      auto v = gen();
      std::memcpy(&block[j], &v, 8);
    }
    files.push_back(dir / ("clip" + std::to_string(i) + ".mp4"));
    testutil::write_file(files.back(), block);
  }
  block = std::string();
  const double total_mb = static_cast<double>(count) * static_cast<double>(mb);

  core::CancelFlag cancel;
  std::atomic<int> failures{0};
  auto check = [&](const core::storage::s3_upload::json& r) {
    if (r["ok"] != true) {
      ++failures;
      std::fprintf(stderr, "upload failed: %s\n", r.dump().c_str());
    }
  };
  auto curl_put = [&](const std::string& f) {
    auto r = testutil::run({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", dir / "ca.pem", "-H",
                            "Content-Type: application/octet-stream", "-T", f, server.url()});
    if (r.status != 0) {
      ++failures;
      std::fprintf(stderr, "curl failed: %s\n", r.err.c_str());
    }
  };

  // Ours through the whole call (cancel test, path gate, the 0.2 s load gate at limit 100, read,
  // PUT), ours without the load gate, and curl; best of `rounds` each, interleaved so that a
  // busy machine hurts all three alike.
  const int rounds = 3;
  double whole = 1e9, transfer = 1e9, curl = 1e9;
  long rss_before = testutil::current_rss_kb();
  long peak_growth_mb = 0;
  for (int round = 0; round < rounds; ++round) {
    whole = std::min(whole, run_pool(files, workers, [&](const std::string& f) {
      check(s3::upload_file(f, server.url(), cancel, 100, {dir.path()}));
    }));
    peak_growth_mb = std::max(peak_growth_mb, (testutil::max_rss_kb() - rss_before) / 1024);
    transfer = std::min(transfer, run_pool(files, workers, [&](const std::string& f) {
      check(s3::send_file(f, server.url(), cancel));
    }));
    curl = std::min(curl, run_pool(files, workers, curl_put));
  }

  const double in_flight_mb = static_cast<double>(workers) * static_cast<double>(mb);
  std::printf("files: %d x %zu MB, concurrency %d (core count)\n", count, mb, workers);
  std::printf("upload_file (with load gate): %8.1f MB/s  (%.2f s)  ratio to curl %.3f\n",
              total_mb / whole, whole, curl / whole);
  std::printf("send_file (transfer only)   : %8.1f MB/s  (%.2f s)  ratio to curl %.3f  (goal >= 0.9)\n",
              total_mb / transfer, transfer, curl / transfer);
  std::printf("curl -T                     : %8.1f MB/s  (%.2f s)\n", total_mb / curl, curl);
  std::printf("machine load average before : %.2f\n", load_avg);
  std::printf("peak memory : %ld MB above the start, budget %.0f MB (150 + %.0f in flight)\n",
              peak_growth_mb, 150 + in_flight_mb, in_flight_mb);
  std::printf("failures    : %d\n", failures.load());
  return failures.load() == 0 ? 0 : 1;
}
