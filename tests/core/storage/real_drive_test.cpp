// The storage operations end to end on real ext4 drives, loop-mounted under /media in a private
// mount namespace, with the roots coming from real detection.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "core/api.h"
#include "core/storage/browse.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/path_gate.h"
#include "core/text.h"
#include "support/mount_ns.h"
#include "support/test_util.h"

namespace core::storage {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a clip on an empty drive. The content
// is filler; only the size matters.
void put(const std::string& path, size_t size = 4) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::write_file(path, std::string(size, 'c'));
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(RealDrive, ScanListAndDeleteOnAMountedDrive) {
  // Mounting must not touch the machine's own mounts, so outside the private namespace the body
  // stops here and the test is run again inside one.
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive cam("TESLADRIVE");
  if (!cam.ok()) return;
  const std::string rc = cam.path() + "/TeslaCam/RecentClips/";
  put(rc + "2024-10-07_14-31-05-front.mp4", 2048);
  put(rc + "2024-10-07_14-31-05-back.mp4");
  put(cam.path() + "/TeslaCam/SentryClips/2024-10-07_14-00-00-front.mp4");
  put(cam.path() + "/TeslaCam/SavedClips/2024-10-07_14-00-00-front.mp4");

  // Everything below depends on detection having found this mount, hence the ASSERT on the next
  // line.
  const auto roots = drives::external_roots();
  ASSERT_TRUE(has(roots, cam.path()));
  EXPECT_EQ(browse::check_tesla_structure(cam.path(), roots).dump(), R"({"ok":true,"reason":null})");
  EXPECT_TRUE(browse::is_drive_readable(cam.path(), roots));
  std::vector<std::string> top;
  for (const auto& i : browse::list_files(cam.path(), roots)) top.push_back(i["name"].get<std::string>());
  // ext4 creates lost+found itself. Plain byte order would put the capital T first, so the
  // expected order isn't that of the bytes.
  EXPECT_EQ(top, (std::vector<std::string>{"lost+found", "TeslaCam"}));
  EXPECT_EQ(browse::list_all_files(cam.path(), roots).size(), 4u);

  const auto scan = footage::scan_footage(cam.path(), roots);
  // Four clips are on the drive, but only the two in RecentClips are eligible. The back camera
  // sorts before the front one, so index 1 is the 2048-byte file, shown as "2.0 KB".
  ASSERT_EQ(scan["eligible"].size(), 2u);
  EXPECT_EQ(scan["eligible"][1]["path"], rc + "2024-10-07_14-31-05-front.mp4");
  EXPECT_EQ(scan["eligible"][1]["size"], "2.0 KB");

  const auto clips = footage::list_deletable_clips(cam.path(), roots, std::nullopt);
  ASSERT_EQ(clips.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& c : clips) paths.push_back(c["path"].get<std::string>());
  // The listing never offered this clip, so it is added by hand to show that deletion checks each
  // path itself: of three paths two go and one fails.
  paths.push_back(cam.path() + "/TeslaCam/SentryClips/2024-10-07_14-00-00-front.mp4");
  EXPECT_EQ(footage::delete_clips(paths, drives::external_roots()).dump(), R"({"deleted":2,"failed":1})");
  // The Sentry and Saved clips are still on the drive, so a total of zero shows that the scan
  // counts neither folder.
  EXPECT_EQ(footage::scan_footage(cam.path(), drives::external_roots())["total_scanned"], 0);
  EXPECT_TRUE(testutil::exists(cam.path() + "/TeslaCam/SentryClips/2024-10-07_14-00-00-front.mp4"));
}

// The page's day count reaches the listing as it was given: the bridge once cut 2.5 to 2 (listing
// clips two days old) and turned 1e19 into a wrapped integer (listing every clip).
TEST(RealDrive, BridgeTakesTheDayCountAsGiven) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive cam("DAYCOUNT");
  if (!cam.ok()) return;
  // Clips recorded two and three days before today's local date (named at noon of those days).
  const footage::Date today = footage::local_date(std::time(nullptr));
  // Starting from noon keeps the subtraction of whole 86400-second days on the intended date, even
  // when a clock change shifts the result by an hour.
  const std::int64_t noon = footage::local_to_epoch(footage::DateTime{today, 12, 0, 0});
  for (int age : {2, 3}) {
    const auto day = text::local_time(static_cast<std::time_t>(noon - age * 86400)).value();
    put(cam.path() + "/TeslaCam/RecentClips/" + text::format_time(day, "%Y-%m-%d_%H-%M-%S") + "-age" +
        std::to_string(age) + ".mp4");
  }
  Api api;
  // A clip is listed when its age is at least the day count: 2 gives both, 2.5 and 3 leave only
  // the three-day-old one. 1e19 is beyond a signed 64-bit integer and must list nothing, while
  // null sets no age limit.
  const struct {
    json days;
    std::vector<std::string> ages;
  } cases[] = {
      {2.5, {"age3"}}, {2, {"age2", "age3"}}, {3, {"age3"}}, {1e19, {}}, {1e300, {}}, {nullptr, {"age2", "age3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The date and time take 19 characters and the dash one more, so the four characters from
    // index 20 are "age2" or "age3".
    for (const auto& clip : api.call("list_deletable_footage", json::array({cam.path(), c.days})))
      got.push_back(clip["name"].get<std::string>().substr(20, 4));
    // Sorted so that the comparison doesn't depend on the order of the listing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ages) << c.days.dump();
  }
}

TEST(RealDrive, DeletionOnAReadOnlyMountFailsAndKeepsTheClip) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive cam("CAMRW");
  if (!cam.ok()) return;
  put(cam.path() + "/TeslaCam/RecentClips/old.mp4");
  // A second, read-only view of the same files. The clip had to be written through the writable
  // mount beforehand.
  const std::string ro = testutil::bind_mount(cam.path(), "CAMRO", true);
  ASSERT_FALSE(ro.empty());
  const auto roots = drives::external_roots();
  ASSERT_TRUE(has(roots, ro));
  const auto clips = footage::list_deletable_clips(ro, roots, std::nullopt);
  ASSERT_EQ(clips.size(), 1u);
  // The clip is under a detected root and was listed as deletable, so the failure comes from the
  // read-only mount and must be counted instead of reported as a deletion.
  EXPECT_EQ(footage::delete_clips({clips[0]["path"].get<std::string>()}, roots).dump(),
            R"({"deleted":0,"failed":1})");
  // Looked up through the writable mount, which shows the underlying drive itself.
  EXPECT_TRUE(testutil::exists(cam.path() + "/TeslaCam/RecentClips/old.mp4"));
  EXPECT_EQ(footage::list_deletable_clips(ro, drives::external_roots(), std::nullopt).size(), 1u);
}

// The mount points themselves end in RecentClips and SavedClips. Only folders below the root may
// count: the first name must not make its loose files deletable, and the second must not protect a
// clip in a real TeslaCam/RecentClips.
TEST(RealDrive, WhereADriveIsMountedNeverDecidesWhatMayBeDeleted) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive recent("RecentClips");
  testutil::MountedDrive saved("SavedClips");
  if (!recent.ok() || !saved.ok()) return;
  const std::string notes = recent.path() + "/notes/a.mp4", loose = recent.path() + "/b.mp4";
  const std::string clip = saved.path() + "/TeslaCam/RecentClips/c.mp4";
  put(notes);
  put(loose);
  put(clip);
  EXPECT_EQ(footage::delete_clips({notes, loose, clip}, drives::external_roots()).dump(),
            R"({"deleted":1,"failed":2})");
  EXPECT_TRUE(testutil::exists(notes));
  EXPECT_TRUE(testutil::exists(loose));
  EXPECT_FALSE(testutil::exists(clip));
}

TEST(RealDrive, AnUnpluggedDriveIsNoLongerARoot) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  // Declared outside the block because the path is used again after the drive is gone.
  std::string path;
  {
    // The mount lasts as long as this object, so the closing brace of the block stands for
    // unplugging the drive.
    testutil::MountedDrive cam("GONE");
    if (!cam.ok()) return;
    path = cam.path() + "/TeslaCam/RecentClips/x.mp4";
    put(path);
    // Accepted while mounted, which ties the later refusal of the same path to the missing drive.
    ASSERT_EQ(path_gate::safe_external_path(path, drives::external_roots(), true), path);
  }
  EXPECT_FALSE(has(drives::external_roots(), "/media/GONE"));
  put(path);  // the same path now lies on the tmpfs under /media, which is no drive
  // Roots are detected afresh here; a list kept from before the unmount would still name the old
  // mount point. The file exists, so the failure isn't due to a missing path.
  EXPECT_EQ(footage::delete_clips({path}, drives::external_roots()).dump(), R"({"deleted":0,"failed":1})");
  EXPECT_TRUE(testutil::exists(path));
}

}  // namespace
}  // namespace core::storage
