// How much of a clip in the page cache the metadata reader touches, how fast a 6-camera minute is
// extracted, against `openssl dgst -sha256` over the same files (the floor for anything that reads
// every byte), and how long one clip's SEI CSV text takes. Prints the figures; the goals are: under
// 2 % of the bytes read, all 2,164 messages, extraction under one fifth of the hashing time, memory
// set by the messages, not the clip, and the CSV text of 2,164 rows under 2 ms of CPU (median),
// for the steady drive and for frames whose every number varies. bench_cold_drive has the cold
// figures.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/sei.h"
#include "support/bench_util.h"
#include "support/clip_builder.h"
#include "support/test_util.h"

namespace {

namespace sei = core::storage::sei;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrames = 2164;               // a 60-second clip at 36 frames per second
constexpr size_t kVideoBytesPerFrame = 18400;  // about 40 MB per clip
constexpr int kCameras = 6;
constexpr int kRounds = 7;

// A "VmRSS:"/"VmHWM:" figure of this process, in KB.
long status_kb(const std::string& key) {
  std::ifstream st("/proc/self/status");
  std::string k;
  long v = 0;
  std::string unit;
  while (st >> k) {
    if (k == key) {
      st >> v;
      return v;
    }
    st.ignore(1 << 10, '\n');
  }
  return 0;
}

// Peak resident memory added while extracting one clip (the peak is reset first), in KB.
long extraction_peak_kb(const std::string& clip, size_t* count) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  *count = sei::extract_sei_messages(clip).size();
  return status_kb("VmHWM:") - before;
}

// openssl over the files, its output discarded; the wall time in seconds.
double time_openssl(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), files.begin(), files.end());
  return testutil::time_command(args);
}

// Frames whose every number changes from frame to frame, as a real drive's do: floats that widen
// to seventeen digits, doubles with all their digits.
std::vector<SeiMetadata> varied_frames(size_t count) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto frames = testutil::drive_frames(count);
  for (auto& m : frames) {
    m.set_vehicle_speed_mps(static_cast<float>(20 + 10 * unit(rng)));
    m.set_accelerator_pedal_position(static_cast<float>(0.5 + 0.5 * unit(rng)));
    m.set_steering_wheel_angle(static_cast<float>(90 * unit(rng)));
    m.set_blinker_on_left(rng() % 2);
    m.set_gear_state(static_cast<SeiMetadata::Gear>(rng() % 5));
    m.set_latitude_deg(37.7 + 0.1 * unit(rng));
    m.set_longitude_deg(-122.4 + 0.1 * unit(rng));
    m.set_heading_deg(180 + 180 * unit(rng));
    m.set_linear_acceleration_mps2_x(unit(rng));
    m.set_linear_acceleration_mps2_y(1e-3 * unit(rng));
    m.set_linear_acceleration_mps2_z(9.81 + unit(rng));
  }
  return frames;
}

// Median wall and CPU time of the SEI CSV text of `frames`, in seconds.
struct CsvTimes {
  double wall, cpu;
};
CsvTimes csv_seconds(const std::vector<SeiMetadata>& frames) {
  std::vector<double> wall, cpu;
  size_t bytes = 0;
  for (int i = 0; i < 60; ++i) {
    const auto t0 = Clock::now();
    const double c0 = testutil::thread_cpu_seconds();
    bytes += sei::sei_csv_text(frames).size();
    cpu.push_back(testutil::thread_cpu_seconds() - c0);
    wall.push_back(testutil::seconds_since(t0));
  }
  if (!bytes) return {0, 0};
  return {testutil::median(wall), testutil::median(cpu)};
}

}  // namespace

int main() {
  testutil::TempDir dir;
  std::vector<std::string> clips;
  for (int c = 0; c < kCameras; ++c) {
    testutil::DrivePlan plan;
    plan.first_seq = 1000u * static_cast<unsigned>(c);
    const std::string path = dir / ("clip" + std::to_string(c) + ".mp4");
    testutil::write_clip(path, testutil::drive_frames(kFrames, plan), {.video_bytes_per_frame = kVideoBytesPerFrame});
    clips.push_back(path);
  }
  const unsigned long long clip_size = static_cast<unsigned long long>(std::ifstream(clips[0], std::ios::ate | std::ios::binary).tellg());
  time_openssl(clips);  // warm the page cache

  // Bytes read for one clip, counted at the system calls.
  const unsigned long long r0 = testutil::proc_io("rchar");
  const auto messages = sei::extract_sei_messages(clips[0]);
  const unsigned long long read_bytes = testutil::proc_io("rchar") - r0;

  // Memory follows the messages, not the clip: the same frames with four times the video.
  size_t n_small = 0, n_big = 0;
  const long peak_small = extraction_peak_kb(clips[0], &n_small);
  const std::string big = dir / "big.mp4";
  testutil::write_clip(big, testutil::drive_frames(kFrames), {.video_bytes_per_frame = 4 * kVideoBytesPerFrame});
  const long peak_big = extraction_peak_kb(big, &n_big);
  const double big_mb = static_cast<double>(std::ifstream(big, std::ios::ate | std::ios::binary).tellg()) / 1e6;
  std::remove(big.c_str());
  size_t message_bytes = 0;
  for (const auto& m : messages) message_bytes += m.SpaceUsedLong();

  double best_extract = 1e9, best_hash = 1e9;
  size_t total_messages = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Clock::now();
    total_messages = 0;
    for (const auto& clip : clips) total_messages += sei::extract_sei_messages(clip).size();
    best_extract = std::min(best_extract, testutil::seconds_since(t0));
    best_hash = std::min(best_hash, time_openssl(clips));
  }

  std::printf("clip: %zu frames, %.1f MB\n", kFrames, clip_size / 1e6);
  std::printf("messages returned: %zu (expected %zu)\n", messages.size(), kFrames);
  std::printf("bytes read: %llu of %llu (%.3f %% of the file; goal < 2 %%)\n", read_bytes, clip_size,
              100.0 * static_cast<double>(read_bytes) / static_cast<double>(clip_size));
  std::printf("peak memory added while extracting: %ld KB for the %.1f MB clip, %ld KB for a %.1f MB clip of the\n"
              "  same %zu frames (the messages themselves hold %zu KB)\n",
              peak_small, clip_size / 1e6, peak_big, big_mb, n_big, message_bytes / 1024);
  std::printf("6-camera minute, warm cache, best of %d: extract %.2f ms (%zu messages), openssl dgst -sha256 %.2f ms\n",
              kRounds, best_extract * 1e3, total_messages, best_hash * 1e3);
  std::printf("ratio extract / hash: %.3f (goal < 0.2)\n", best_extract / best_hash);
  // The goal is on CPU time, which other processes on a shared machine do not stretch.
  const CsvTimes steady = csv_seconds(messages), varied = csv_seconds(varied_frames(kFrames));
  std::printf("SEI CSV text of %zu rows, medians: steady drive %.2f ms CPU (%.2f ms wall), varied numbers %.2f ms CPU\n"
              "  (%.2f ms wall); goal < 2 ms CPU\n",
              kFrames, steady.cpu * 1e3, steady.wall * 1e3, varied.cpu * 1e3, varied.wall * 1e3);
  const bool ok = messages.size() == kFrames && read_bytes * 50 < clip_size && best_extract * 5 < best_hash &&
                  steady.cpu < 0.002 && varied.cpu < 0.002;
  std::printf("%s\n", ok ? "all goals met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
