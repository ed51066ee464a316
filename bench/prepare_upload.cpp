// Upload-set preparation of 10 minutes x 6 cameras of about 40 MB clips, warm cache, against
// `openssl dgst -sha256` over the same files: hashing every byte once is the floor, and the
// metadata, CSVs and fusion must hide under it. Goal: at most 1.15 x the openssl time.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/storage/footage_prepare.h"
#include "support/bench_util.h"
#include "support/clip_builder.h"
#include "support/test_util.h"

namespace {
constexpr size_t kFrames = 2164;
// 2164 x 18400 is 39.8 MB of video per clip, so the 60 clips take about 2.4 GB; the run stays warm
// only while the page cache can hold them all.
constexpr size_t kVideoBytesPerFrame = 18400;
constexpr int kMinutes = 10;
constexpr int kCameras = 6;
constexpr int kRounds = 3;
const char* kCameraNames[kCameras] = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};
}  // namespace

int main() {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  testutil::TempDir dir;
  const std::string drive = dir / "drive";
  ::mkdir(drive.c_str(), 0755);
  nlohmann::ordered_json minutes = nlohmann::ordered_json::array();
  // Doubles as the hashing command line: three words of command, then every clip's path, hence the
  // `- 3` where clips are counted.
  std::vector<std::string> files = {"openssl", "dgst", "-sha256"};
  // 14:07:00 in the zone set above, so the ten starts run to 14:16.
  const std::time_t first = 1772716020;  // a weekday afternoon
  for (int m = 0; m < kMinutes; ++m) {
    const std::time_t start = first + 60 * m;
    nlohmann::ordered_json minute;
    // The first 19 characters are the date and time, which all cameras of a minute share.
    minute["stem"] = testutil::clip_file_name(start, "front").substr(0, 19);
    minute["ts"] = start;
    minute["clips"] = nlohmann::ordered_json::array();
    for (int c = 0; c < kCameras; ++c) {
      testutil::DrivePlan plan;
      // Minute 2, camera 3 starts at 203000. The camera part stays at or below 5000, under the
      // 100000 between minutes, so no two clips start alike.
      plan.first_seq = 100000u * static_cast<unsigned>(m) + 1000u * static_cast<unsigned>(c);
      const std::string path = testutil::write_dashcam_clip(drive, start, kCameraNames[c], testutil::drive_frames(kFrames, plan),
                                                            {.video_bytes_per_frame = kVideoBytesPerFrame});
      minute["clips"].push_back({{"path", path}, {"camera", kCameraNames[c]}});
      files.push_back(path);
    }
    minutes.push_back(minute);
  }
  // Untimed, because each round prepares before it hashes: otherwise the first preparation alone
  // could pay for reading the drive.
  testutil::time_command(files);  // warm the page cache

  // Larger than any real run, so the first round replaces both. Each minimum is kept on its own
  // and the two may come from different rounds.
  double best_prepare = 1e9, best_hash = 1e9;
  size_t staged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto set = core::storage::footage::prepare_upload_set(minutes, {drive}, dir / "staging");
    best_prepare = std::min(best_prepare, testutil::seconds_since(t0));
    staged = set["clips"].size() + set["sei"].size() + set["fused"].size() + set["gps"].size();
    best_hash = std::min(best_hash, testutil::time_command(files));
  }
  std::printf("%d minutes x %d cameras, %zu clips of about %.0f MB; %zu items staged\n", kMinutes, kCameras,
              files.size() - 3, kFrames * (kVideoBytesPerFrame + 100) / 1e6, staged);
  std::printf("warm cache, best of %d: prepare_upload_set %.3f s, openssl dgst -sha256 %.3f s\n", kRounds,
              best_prepare, best_hash);
  std::printf("ratio prepare / hash: %.3f (goal <= 1.15)\n", best_prepare / best_hash);
  std::printf("peak memory: %ld KB\n", testutil::max_rss_kb());
  // With a best hash of 2.0 s, preparation may take up to 2.3 s.
  const bool ok = best_prepare <= 1.15 * best_hash;
  std::printf("%s\n", ok ? "goal met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
