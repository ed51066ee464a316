// Footage on a cold drive, as a user meets it: the clips on an ext4 image loop-mounted under
// /media, the page cache dropped before every cold run, and every figure beside `openssl dgst
// -sha256` of the same files in the same run (a whole process, its start included). The machine
// may be shared, so each figure is the median of several runs (argument 1, default 5).
//
// Goals: one minute of 6 cameras: prepare_upload_set cold under 1.15 x openssl cold and warm under
// 1.0 x openssl warm, the bytes read from the device (read_bytes of /proc/self/io) at most 1.05 x
// the clips; one clip's metadata and SEI CSV: cold under 1.3 x openssl cold of that clip, warm
// under 5 ms. Needs root (loop mount, dropping the page cache): skipped with a message otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage/footage_prepare.h"
#include "core/storage/sei.h"
#include "support/bench_util.h"
#include "support/clip_builder.h"
#include "support/mount_ns.h"
#include "support/test_util.h"

namespace {

namespace sei = core::storage::sei;
using json = nlohmann::ordered_json;

constexpr size_t kFrames = 2164;               // a 60-second clip at 36 frames per second
constexpr size_t kVideoBytesPerFrame = 18400;  // about 40 MB per clip
constexpr int kCameras = 6;
constexpr int kDriveMegabytes = 400;
constexpr double kUsbStickBytesPerSecond = 30e6;  // a USB 2.0 stick
const char* const kCameraNames[kCameras] = {"front", "back", "left_repeater", "right_repeater", "left_pillar",
                                            "right_pillar"};

struct Figures {
  std::vector<double> ours, openssl;
  double ratio() const { return testutil::median(ours) / testutil::median(openssl); }
};

double file_mb(const std::string& path) { return static_cast<double>(std::filesystem::file_size(path)) / 1e6; }

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_cold_drive: %s\n", what.c_str());
  std::exit(1);
}

double timed_openssl(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
  argv.insert(argv.end(), files.begin(), files.end());
  const double t = testutil::time_command(argv);
  if (t < 0) fail("openssl dgst failed");
  return t;
}

void print_row(const char* work, const Figures& cold, const Figures& warm, const char* warm_unit, double warm_scale) {
  std::printf("%-34s %9.3f s %9.3f s %6.2f   %8.2f %s %8.2f %s %6.2f\n", work, testutil::median(cold.ours),
              testutil::median(cold.openssl), cold.ratio(), testutil::median(warm.ours) * warm_scale, warm_unit,
              testutil::median(warm.openssl) * warm_scale, warm_unit, warm.ratio());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0) {
    std::printf("skipped: needs root, to loop-mount a drive image and drop the page cache\n");
    return 0;
  }
  if (const std::string err = testutil::enter_private_mount_namespace(); !err.empty()) {
    std::printf("skipped: no private mount namespace here (%s)\n", err.c_str());
    return 0;
  }
  testutil::LoopDrive drive("korrin-bench-cold", kDriveMegabytes);
  if (drive.refused()) {
    std::printf("skipped: mounting is not allowed here (%s)\n", drive.error().c_str());
    return 0;
  }
  if (!drive.ok()) fail(drive.error());

  testutil::ScopedTimeZone tz("Europe/Berlin");
  const std::string folder = drive.path() + "/TeslaCam/RecentClips";
  std::filesystem::create_directories(folder);
  const std::time_t start = 1772716020;  // a weekday afternoon: the minute is eligible
  json minute;
  minute["stem"] = testutil::clip_file_name(start, "front").substr(0, 19);
  minute["ts"] = start;
  minute["clips"] = json::array();
  std::vector<std::string> clips;
  for (int c = 0; c < kCameras; ++c) {
    testutil::DrivePlan plan;
    plan.first_seq = 1000u * static_cast<unsigned>(c);
    clips.push_back(testutil::write_dashcam_clip(folder, start, kCameraNames[c], testutil::drive_frames(kFrames, plan),
                                                 {.video_bytes_per_frame = kVideoBytesPerFrame}));
    minute["clips"].push_back({{"path", clips.back()}, {"camera", kCameraNames[c]}});
  }
  const json minutes = json::array({minute});
  const std::vector<std::string> roots = {drive.path()};
  double minute_mb = 0;
  for (const auto& clip : clips) minute_mb += file_mb(clip);
  testutil::TempDir staging;

  // MB this process read from the device since `before` (read_bytes of /proc/self/io).
  const auto device_mb = [](unsigned long long before) {
    return static_cast<double>(testutil::proc_io("read_bytes") - before) / 1e6;
  };
  // One clip's metadata and its SEI CSV, as the reader alone is used.
  const auto clip_metadata = [&](double* read_mb) {
    const unsigned long long before = testutil::proc_io("read_bytes");
    const auto t0 = std::chrono::steady_clock::now();
    const auto messages = sei::extract_sei_messages(clips[0]);
    const std::string csv = sei::sei_csv_text(messages);
    const double t = testutil::seconds_since(t0);
    if (read_mb) *read_mb = device_mb(before);
    if (messages.size() != kFrames || csv.empty()) fail("the clip's messages did not all come back");
    return t;
  };
  // The minute's upload set.
  const auto prepare = [&](double* read_mb) {
    const unsigned long long before = testutil::proc_io("read_bytes");
    const auto t0 = std::chrono::steady_clock::now();
    const json set = core::storage::footage::prepare_upload_set(minutes, roots, staging.path());
    const double t = testutil::seconds_since(t0);
    if (read_mb) *read_mb = device_mb(before);
    if (set["clips"].size() != kCameras || set["fused"].size() != 1) fail("the minute was not staged");
    return t;
  };
  const auto cold = [&] {
    if (!testutil::drop_page_cache()) fail("cannot drop the page cache");
  };

  Figures clip_cold, clip_warm, minute_cold, minute_warm;
  std::vector<double> read_mb, clip_read_mb;
  for (int r = 0; r < rounds; ++r) {
    cold();
    double clip_mb = 0;
    clip_cold.ours.push_back(clip_metadata(&clip_mb));
    clip_read_mb.push_back(clip_mb);
    cold();
    clip_cold.openssl.push_back(timed_openssl({clips[0]}));
    cold();
    double mb = 0;
    minute_cold.ours.push_back(prepare(&mb));
    read_mb.push_back(mb);
    cold();
    minute_cold.openssl.push_back(timed_openssl(clips));
  }
  clip_metadata(nullptr);
  prepare(nullptr);
  timed_openssl(clips);
  for (int r = 0; r < rounds; ++r) {
    clip_warm.ours.push_back(clip_metadata(nullptr));
    clip_warm.openssl.push_back(timed_openssl({clips[0]}));
    minute_warm.ours.push_back(prepare(nullptr));
    minute_warm.openssl.push_back(timed_openssl(clips));
  }

  const double read = testutil::median(read_mb);
  std::printf("loop-mounted ext4 drive, %d cameras x %.1f MB clips of %zu frames; medians of %d runs\n", kCameras,
              file_mb(clips[0]), kFrames, rounds);
  std::printf("%-34s %11s %11s %6s   %11s %11s %6s\n", "work", "ours cold", "openssl", "ratio", "ours warm", "openssl",
              "ratio");
  print_row("one clip's metadata and SEI CSV", clip_cold, clip_warm, "ms", 1e3);
  print_row("prepare_upload_set, one minute", minute_cold, minute_warm, "ms", 1e3);
  std::printf("read from the device: %.1f MB for the %.1f MB clip, %.1f MB for the minute's %.1f MB of clips (%.3f x)\n",
              testutil::median(clip_read_mb), file_mb(clips[0]), read, minute_mb, read / minute_mb);
  std::printf("ten such minutes on a 30 MB/s USB 2.0 stick: %.0f MB read, %.0f s of reading at the stick's speed\n",
              10 * read, 10 * read * 1e6 / kUsbStickBytesPerSecond);

  const bool goals[] = {
      minute_cold.ratio() < 1.15,
      minute_warm.ratio() < 1.0,
      read <= 1.05 * minute_mb,
      clip_cold.ratio() < 1.3,
      testutil::median(clip_warm.ours) < 0.005,
  };
  const char* names[] = {"minute cold < 1.15 x openssl", "minute warm < 1.0 x openssl", "device bytes <= 1.05 x clips",
                         "clip cold < 1.3 x openssl", "clip warm < 5 ms"};
  bool ok = true;
  for (size_t i = 0; i < std::size(goals); ++i) {
    std::printf("  %-30s %s\n", names[i], goals[i] ? "met" : "MISSED");
    ok = ok && goals[i];
  }
  std::printf("%s\n", ok ? "all goals met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
