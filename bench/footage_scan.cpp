// Footage scan over a drive folder holding 10,000 clips in RecentClips beside 20,000 other files
// (10,000 non-clip files in RecentClips itself, 10,000 clips in SentryClips). Clips are sparse.
//
// Prints the warm-cache time of one scan (Google Benchmark) and the system calls the scan makes
// per file, counted by running one scan again under `strace -c -f` and subtracting the calls of
// the same program run under strace without scanning (start-up and exit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/storage/footage.h"
#include "support/test_util.h"

namespace {

constexpr int kClips = 10000;
constexpr int kOtherInRecent = 10000;
constexpr int kOtherElsewhere = 10000;

void touch(const std::string& path, off_t size) {
  const core::fsutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || ::ftruncate(fd.get(), size) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void build_drive(const std::string& root) {
  namespace fs = std::filesystem;
  const std::string rc = root + "/TeslaCam/RecentClips", sentry = root + "/TeslaCam/SentryClips/event";
  fs::create_directories(rc);
  fs::create_directories(sentry);
  static const char* cams[] = {"front", "back", "left_repeater", "right_repeater"};
  char name[96];
  for (int i = 0; i < kClips; ++i) {
    const int minute = i / 4;
    std::snprintf(name, sizeof name, "2024-10-%02d_%02d-%02d-00-%s.mp4", 1 + minute / 1440 % 28,
                  minute / 60 % 24, minute % 60, cams[i % 4]);
    touch(rc + "/" + name, 40 << 20);
  }
  for (int i = 0; i < kOtherInRecent; ++i) touch(rc + "/thumb_" + std::to_string(i) + ".png", 1024);
  for (int i = 0; i < kOtherElsewhere; ++i) touch(sentry + "/clip_" + std::to_string(i) + ".mp4", 1 << 20);
}

std::string g_root;

void BM_ScanFootage(benchmark::State& state) {
  const std::vector<std::string> roots{g_root};
  core::storage::footage::json r;
  for (auto _ : state) {
    r = core::storage::footage::scan_footage(g_root, roots);
    benchmark::DoNotOptimize(r);
  }
  if (r["eligible"].size() != static_cast<size_t>(kClips)) state.SkipWithError("wrong number of clips");
  state.counters["clips"] = static_cast<double>(r["eligible"].size());
}
BENCHMARK(BM_ScanFootage)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)->MinTime(1.0);

// Total system calls of `argv` as strace -c -f reports them; -1 when strace cannot run.
long count_syscalls(const std::vector<std::string>& argv) {
  testutil::TempDir tmp;
  std::vector<std::string> cmd = {"strace", "-c", "-f", "-o", tmp / "calls"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  const auto r = testutil::run(cmd);
  if (r.status != 0) return -1;
  const std::string report = testutil::read_file(tmp / "calls");
  // The last line reads "100.00 <seconds> <usecs/call> <calls> <errors> total".
  const size_t at = report.rfind("total");
  if (at == std::string::npos) return -1;
  const size_t line = report.rfind('\n', at - 1 - (report[at - 1] == '\n'));
  long pct_secs_usecs[3] = {0, 0, 0};
  char rest[256] = {};
  double pct = 0, secs = 0;
  long calls = -1;
  if (std::sscanf(report.c_str() + line + 1, "%lf %lf %ld %ld %255s", &pct, &secs, &pct_secs_usecs[0], &calls,
                  rest) < 4)
    return -1;
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes for the system-call count: one scan, or nothing at all.
  if (argc == 3 && std::strcmp(argv[1], "--scan-once") == 0) {
    const std::vector<std::string> roots{argv[2]};
    return core::storage::footage::scan_footage(argv[2], roots)["eligible"].size() == kClips ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--no-scan") == 0) return 0;

  testutil::TempDir drive;
  g_root = std::filesystem::canonical(drive.path()).string();
  build_drive(g_root);
  core::storage::footage::scan_footage(g_root, {g_root});  // warm the cache

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const long with_scan = count_syscalls({self, "--scan-once", g_root});
  const long without = count_syscalls({self, "--no-scan", g_root});
  const int files = kClips + kOtherInRecent + kOtherElsewhere;
  if (with_scan < 0 || without < 0) {
    std::printf("system calls: strace not available, not counted\n");
  } else {
    const long scan_calls = with_scan - without;
    std::printf("system calls of one scan: %ld (strace -c -f, minus %ld of start-up and exit)\n", scan_calls,
                without);
    std::printf("per file on the drive (%d): %.2f; per clip in RecentClips (%d): %.2f\n", files,
                static_cast<double>(scan_calls) / files, kClips, static_cast<double>(scan_calls) / kClips);
  }
  return 0;
}
