// The whole upload road in the real program: a loop-mounted dashcam drive with synthetic clips, the
// road test page driving get_drives, check_tesla_structure, scan_footage, prepare_upload_set,
// start_upload_batch and upload_file_bytes, and a loopback HTTPS bucket that records every body.
// Every body must have the SHA-256 that the upload set announced (the page puts it in the key).
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "core/digest.h"
#include "core/fsutil.h"
#include "support/clip_builder.h"
#include "support/https_server.h"
#include "support/installed_program.h"
#include "support/mount_ns.h"

namespace {

constexpr int kMinutes = 2;
const char* kCameras[] = {"front", "back", "left_repeater"};

// "/<hash>/<name>" of a bucket key, split.
std::pair<std::string, std::string> key_parts(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const auto slash = path.find('/', 1);
  return {path.substr(1, slash - 1), path.substr(slash + 1)};
}

TEST(UploadRoad, EveryUploadedBodyHasTheAnnouncedDigest) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  if (!testutil::private_media()) GTEST_SKIP() << "cannot mount a private /media here";
  testutil::MountedDrive drive("DASHCAM", 64);
  if (!drive.ok()) return;
  // The program's lock and the bucket live in a network of this process's own.
  if (!testutil::enter_private_network()) GTEST_SKIP() << "no private network namespace here";

  // Two recorded minutes, an hour ago, three cameras each, at a speed inside the band.
  const std::string recent = drive.path() + "/TeslaCam/RecentClips";
  core::fsutil::make_dirs(recent);
  const std::time_t start = (std::time(nullptr) - 3600) / 60 * 60;
  size_t clips = 0;
  for (int m = 0; m < kMinutes; ++m)
    for (const char* cam : kCameras) {
      testutil::DrivePlan plan;
      plan.first_seq = 10000u * static_cast<unsigned>(m);
      testutil::write_dashcam_clip(recent, start + 60 * m, cam, testutil::drive_frames(400, plan),
                                   {.video_bytes_per_frame = 2000});
      ++clips;
    }

  testutil::TestCa ca;
  testutil::HttpsServer bucket(ca.issue({"IP:127.0.0.1"}));

  // The program, beside it the bucket's CA as the trusted bundle and the road page as its bundle.
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"VERSION", "BUILD_ENV"}, KORRIN_ROAD_BUNDLE);
  ASSERT_TRUE(korrin.ok());
  testutil::write_file(korrin.bin() + "/cacert.pem", ca.cert_pem());
  // Night hours are switched off so the test passes at any time of day, and the load gate (tested
  // on its own) lets every upload through on a machine other tests keep busy.
  testutil::write_file(korrin.bin() + "/ui/dist/road.json",
                       "{\"drive\": \"" + drive.path() + "\", \"bucket\": \"" + bucket.url("") +
                           "\", \"thresholds\": {\"night_start_time\": 24, \"night_end_time\": 0}, \"cpu_limit\": 100}");

  // Already in a network of its own.
  auto run = korrin.run({}, {}, /*private_network=*/false);
  const std::string log = korrin.log();
  ASSERT_EQ(run.status, 0) << run.err << log;
  EXPECT_NE(log.find("korrin-road: layout gate: {\"ok\":true,\"reason\":null}"), std::string::npos) << log;
  EXPECT_NE(log.find("korrin-road: scan: eligible " + std::to_string(clips)), std::string::npos) << log;
  EXPECT_NE(log.find("korrin-road: done"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;

  // clips + one SEI CSV per clip + one fused CSV per minute + one day log (or two around midnight).
  const auto requests = bucket.requests();
  ASSERT_GE(requests.size(), 2 * clips + kMinutes + 1);
  std::set<std::string> names;
  for (const auto& r : requests) {
    auto [hash, name] = key_parts(r.target);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(core::digest::sha256_hex(r.body), hash) << name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), requests.size());  // each file went up once
}

}  // namespace
