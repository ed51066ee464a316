/*
 * Exercises the naming, scanning, age and deletion rules for dashcam clips. The name tests pass
 * file names with hand-built stat records, while the Drive tests lay out real folders, links and
 * modification times under a temporary root and then call the scan, listing or deletion functions
 * with a list of permitted drive roots. Tests that turn local wall-clock times or dates into
 * expected values pin the zone to Europe/Berlin first, since the results depend on it. Several
 * JSON results are compared as dumped text, so key order is checked along with the values.
 */
#include "core/storage/footage.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace core::storage::footage {
namespace {

namespace fs = std::filesystem;

using testutil::utc;

// Fills in nothing but the modification time; the other members stay zero, so a function given
// this record can draw on no other file detail.
struct stat stat_with_mtime(std::time_t t, long nsec = 0) {
  struct stat st {};
  st.st_mtim.tv_sec = t;
  st.st_mtim.tv_nsec = nsec;
  return st;
}

// Sets access and modification time alike, and stamps a link itself rather than its target.
// ASSERT_EQ needs a void function and returns from this helper alone, so after a failure the
// calling test still runs on.
void set_mtime(const std::string& path, std::time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Collects one string per item in the array's own order, which lets a test check contents and
// ordering in one comparison. An item whose value is not a string makes get throw.
std::vector<std::string> field(const json& items, const char* key) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i[key].get<std::string>());
  return out;
}

// Berlin is two hours ahead of UTC in October and one in January, so 14:31:05 becomes 12:31:05 UTC
// and 08:00 becomes 07:00. A name can carry a valid time and still yield no minute or camera, when
// the hyphen or the text after it is absent. An impossible date, a 60th second or a wrong layout
// sends clip_ts back to the modification time.
TEST(ClipNames, MinuteCameraAndCaptureTimeInAPinnedZone) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  // Differs from the times written in the case names, so a fallback to the file's own time cannot
  // be mistaken for a parsed name.
  const std::time_t mtime = utc(2024, 10, 9, 8, 0, 0);
  struct Case {
    const char* name;
    // Present together or absent together in the cases: a name without a camera part gives no
    // minute either, even where its time can be read.
    std::optional<std::string> minute, camera;
    std::int64_t ts;
  } cases[] = {
      {"2024-10-07_14-31-05-front.MP4", "2024-10-07_14-31-05", "front", utc(2024, 10, 7, 12, 31, 5)},
      {"2024-10-07_14-31-05-left_60.mp4", "2024-10-07_14-31-05", "left_60", utc(2024, 10, 7, 12, 31, 5)},
      {"2024-10-07_14-31-05.mp4", std::nullopt, std::nullopt, utc(2024, 10, 7, 12, 31, 5)},
      {"2024-10-07_14-31-05-.mp4", std::nullopt, std::nullopt, utc(2024, 10, 7, 12, 31, 5)},
      {"2024-10-07_14-31-05_front.mp4", std::nullopt, std::nullopt, utc(2024, 10, 7, 12, 31, 5)},
      {"2024-01-15_08-00-00-back.mp4", "2024-01-15_08-00-00", "back", utc(2024, 1, 15, 7, 0, 0)},
      {"2024-02-30_10-00-00-front.mp4", std::nullopt, std::nullopt, mtime},
      {"2024-10-07_14-31-60-front.mp4", std::nullopt, std::nullopt, mtime},
      {"2024-10-07 14-31-05-front.mp4", std::nullopt, std::nullopt, mtime},
      {"2024-1-07_14-31-05-front.mp4", std::nullopt, std::nullopt, mtime},
      {"clip.mp4", std::nullopt, std::nullopt, mtime},
      // Clocks set back: 02:30 happens twice, the earlier (summer time) instant counts.
      {"2024-10-27_02-30-00-front.mp4", "2024-10-27_02-30-00", "front", utc(2024, 10, 27, 0, 30, 0)},
      // Clocks put forward: 02:30 never happens, read with the winter offset.
      {"2024-03-31_02-30-00-front.mp4", "2024-03-31_02-30-00", "front", utc(2024, 3, 31, 1, 30, 0)},
  };
  for (const auto& c : cases) {
    const auto [minute, camera] = minute_and_camera(c.name);
    EXPECT_EQ(minute, c.minute) << c.name;
    EXPECT_EQ(camera, c.camera) << c.name;
    // The nanoseconds sit just below a full second, so rounding instead of cutting would come out
    // one second too high in the fallback cases.
    EXPECT_EQ(clip_ts(c.name, stat_with_mtime(mtime, 999999999)), c.ts) << c.name;
  }
  // The record stands for -10 s plus 0.5 s, that is -9.5. Cutting toward zero gives -9, where
  // rounding down would give -10.
  EXPECT_EQ(clip_ts("clip.mp4", stat_with_mtime(-10, 500000000)), -9) << "fraction dropped toward zero";
}

TEST(ClipNames, RecordedDayFromTheNameElseTheLocalModificationDate) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  // The UTC date here is still the 7th, so expecting the 8th below proves that the local calendar
  // is used.
  const auto late = stat_with_mtime(utc(2024, 10, 7, 22, 30, 0));  // 00:30 on the 8th in Berlin
  EXPECT_EQ(clip_day("2024-10-04_23-59-59-front.mp4", late), (Date{2024, 10, 4}));
  // A date at the front is enough for the day; no time of day has to follow it, unlike for
  // clip_ts.
  EXPECT_EQ(clip_day("2024-10-04_x.mp4", late), (Date{2024, 10, 4}));
  EXPECT_EQ(clip_day("clip.mp4", late), (Date{2024, 10, 8}));
  // 2023 was no leap year, so this date does not exist and the modification date takes over,
  // whereas 29 February 2024 below is accepted.
  EXPECT_EQ(clip_day("2023-02-29_x.mp4", late), (Date{2024, 10, 8}));
  EXPECT_EQ(clip_day("2024-02-29_x.mp4", late), (Date{2024, 2, 29}));
}

// A dot at the very start or the very end does not begin an extension, and the letter case is
// kept. A name such as ".mp4" is therefore all stem.
TEST(ClipNames, ExtensionAndStem) {
  EXPECT_EQ(last_extension("a.b.MP4"), ".MP4");
  EXPECT_EQ(last_extension(".mp4"), "");
  EXPECT_EQ(last_extension("clip.mp4."), "");
  EXPECT_EQ(stem("a.b.MP4"), "a.b");
  EXPECT_EQ(stem(".mp4"), ".mp4");
}

class Drive : public ::testing::Test {
 protected:
  // Links in the temporary path are resolved up front, because expected paths are built by
  // appending to root and compared as text.
  void SetUp() override { root = fs::canonical(tmp_.path()).string(); }
  // Creates missing parent folders and returns the path as joined, without tidying it. An mtime of
  // 0 means "leave the time of writing", so the epoch itself cannot be requested.
  std::string mk(const std::string& rel, std::time_t mtime = 0, off_t size = 3) {
    const std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    testutil::write_file(p, std::string(static_cast<size_t>(size), 'x'));
    // Has to come after the write, which would otherwise set the modification time to the present
    // again.
    if (mtime) set_mtime(p, mtime);
    return p;
  }
  void dir(const std::string& rel) { fs::create_directories(root + "/" + rel); }
  testutil::TempDir tmp_;
  std::string root;
};

// Letter case is ignored when matching, hidden folders are neither matched nor entered, and the
// Sentry and Saved folders are not searched. With RECENTCLIPS beside TeslaCam/RecentClips, the
// shallower one wins.
TEST_F(Drive, RecentClipsSearchTestsEachFolderBeforeGoingDeeper) {
  struct Case {
    std::vector<std::string> dirs;
    std::optional<std::string> found;  // relative to the case folder
  } cases[] = {
      {{"TeslaCam/RecentClips"}, "TeslaCam/RecentClips"},
      {{"a/b/c/recentclips"}, "a/b/c/recentclips"},
      {{"RECENTCLIPS", "TeslaCam/RecentClips"}, "RECENTCLIPS"},
      {{".RecentClips"}, std::nullopt},
      {{".hidden/RecentClips"}, std::nullopt},
      {{"SentryClips/RecentClips", "SAVEDCLIPS/RecentClips"}, std::nullopt},
      {{"TeslaCam"}, std::nullopt},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string drive = root + "/case" + std::to_string(n++);
    // Needed for the case with no folders, which would otherwise search a path that does not exist
    // instead of an empty drive.
    fs::create_directories(drive);
    for (const auto& d : c.dirs) fs::create_directories(drive + "/" + d);
    const auto got = find_recent_clips_root(drive);
    EXPECT_EQ(got, c.found ? std::optional(drive + "/" + *c.found) : std::nullopt) << drive;
  }
  // The start folder itself never counts; a link named RecentClips does, but is never entered.
  dir("RecentClips");
  EXPECT_EQ(find_recent_clips_root(root + "/RecentClips"), std::nullopt);
  dir("linked/target/RecentClips");
  fs::create_directory_symlink(root + "/linked/target", root + "/linked/via");
  dir("linked2/real");
  fs::create_directory_symlink(root + "/linked2/real", root + "/linked2/RecentClips");
  // The answer is the path of the link, not that of the folder it points to.
  EXPECT_EQ(find_recent_clips_root(root + "/linked2"), root + "/linked2/RecentClips");
}

// Files of a folder come before those of its subfolders, both sorted by byte value, so capitals
// precede small letters. The first clip met under a name claims it, and later ones with that name
// are neither listed nor counted.
TEST_F(Drive, ScanListsEligibleClipsInWalkOrderWithCounts) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  const std::time_t now = std::time(nullptr);
  // Forty days lies well beyond the 31-day limit, so the result does not hinge on the hour at
  // which the test runs.
  const std::time_t old = now - 40 * 86400;
  const std::string rc = "TeslaCam/RecentClips/";
  mk(rc + "b/2024-10-07_14-31-05-front.mp4", now);  // hidden by the copy in RecentClips itself
  // Older by a minute than the copy in b, yet it is the one listed: position in the walk decides,
  // not the newer time. Its 1536 bytes give the "1.5 KB" expected below.
  mk(rc + "2024-10-07_14-31-05-front.mp4", now - 60, 1536);
  mk(rc + "2024-10-07_14-31-05-back.MP4", now);
  mk(rc + "B.mp4", now);
  mk(rc + "clip.mov", now);
  mk(rc + "clip.mp4.part", now);
  mk(rc + "._2024-10-07_14-31-05-front.mp4", now);
  mk(rc + ".hid/x.mp4", now);
  mk(rc + "a/old.mp4", old);
  mk(rc + "a/late.mp4", now);
  mk(rc + "a/old.mp4.dup/old.mp4", now);  // same name as a too-old clip: stays hidden
  mk(rc + "SentryClips/s.mp4", now);      // inside RecentClips: scanned like any folder
  mk("TeslaCam/SentryClips/never.mp4", now);
  mk("TeslaCam/SavedClips/never2.mp4", now);
  mk("elsewhere/linked.mp4", now);
  // Both links lead to a fresh clip that would be eligible by itself, so its absence from the
  // result shows that neither file links nor folder links are followed.
  fs::create_symlink(root + "/elsewhere/linked.mp4", root + "/" + rc + "a/link.mp4");
  fs::create_directory_symlink(root + "/elsewhere", root + "/" + rc + "c");

  const json r = scan_footage(root, {root});
  EXPECT_EQ(field(r["eligible"], "name"),
            (std::vector<std::string>{"2024-10-07_14-31-05-back.MP4", "2024-10-07_14-31-05-front.mp4", "B.mp4",
                                      "s.mp4", "late.mp4"}));  // "SentryClips" sorts before "a"
  EXPECT_EQ(r["skipped"].dump(), R"({"too_old":1,"encrypted":0,"no_valid_sei":0})");
  // Five eligible clips plus one too old. Hidden entries, links, other extensions and repeated
  // names stay out of the total.
  EXPECT_EQ(r["total_scanned"], 6);
  const json& front = r["eligible"][1];
  // The ts comes from the name although the file was modified a minute ago. Age is judged by the
  // modification time, which is why a clip named for 2024 can still be eligible.
  EXPECT_EQ(front.dump(), json({{"name", "2024-10-07_14-31-05-front.mp4"},
                                {"path", root + "/" + rc + "2024-10-07_14-31-05-front.mp4"},
                                {"size", "1.5 KB"},
                                {"size_bytes", 1536},
                                {"type", "recent"},
                                {"ts", utc(2024, 10, 7, 12, 31, 5)},
                                {"minute", "2024-10-07_14-31-05"},
                                {"camera", "front"}})
                              .dump());
  EXPECT_EQ(r["eligible"][2]["ts"], now);
  EXPECT_TRUE(r["eligible"][2]["minute"].is_null());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"eligible", "skipped", "total_scanned"}));
}

// The clip made here is recent and valid, so an empty result must come from the drive or folder
// passed in, not from a lack of clips.
TEST_F(Drive, ScanGivesTheEmptyResultForRefusedOrEmptyDrives) {
  const std::string empty = empty_scan().dump();
  mk("TeslaCam/RecentClips/x.mp4", std::time(nullptr));
  dir("NoClips/TeslaCam");
  EXPECT_EQ(empty, R"({"eligible":[],"skipped":{"too_old":0,"encrypted":0,"no_valid_sei":0},"total_scanned":0})");
  EXPECT_EQ(scan_footage(root, {}).dump(), empty);
  EXPECT_EQ(scan_footage(root + "/missing", {root}).dump(), empty);
  EXPECT_EQ(scan_footage(root + "/NoClips", {root}).dump(), empty);
  // Starting at RecentClips itself finds nothing, as the search looks for a folder of that name
  // below its start.
  EXPECT_EQ(scan_footage(root + "/TeslaCam/RecentClips", {root}).dump(), empty);
  EXPECT_EQ(scan_footage(root + "/TeslaCam/RecentClips/x.mp4", {root}).dump(), empty);
  // The permitted root lies below the requested drive, and permission does not extend upward to a
  // parent.
  EXPECT_EQ(scan_footage(root, {root + "/NoClips"}).dump(), empty);
  // A RecentClips that is itself a link is found, and everything below it is refused.
  dir("other/real");
  mk("other/real/y.mp4", std::time(nullptr));
  fs::create_directory_symlink(root + "/other/real", root + "/other/RecentClips");
  EXPECT_EQ(scan_footage(root + "/other", {root}).dump(), empty);
}

TEST_F(Drive, AgeCutOffIsTheSameWallClockTime31CalendarDaysBack) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  // Now: 10 November 12:00 winter time. Cut-off: 10 October 12:00 summer time (10:00 UTC), which
  // is 31 days and one hour of real time earlier.
  const timespec now{utc(2024, 11, 10, 11, 0, 0), 0};
  // A clip exactly at the limit is kept. Subtracting 31 times 86400 seconds would put the limit at
  // 11:00 UTC and wrongly drop this one, modified at 10:00 UTC.
  mk("RecentClips/at_cutoff.mp4", utc(2024, 10, 10, 10, 0, 0));
  mk("RecentClips/minute_before.mp4", utc(2024, 10, 10, 9, 59, 0));
  mk("RecentClips/second_before.mp4", utc(2024, 10, 10, 9, 59, 59));
  mk("RecentClips/future.mp4", utc(2030, 1, 1, 0, 0, 0));
  // Kept because of its modification time on 1 November; the year 2031 in the name affects only
  // the reported ts.
  mk("RecentClips/2031-01-01_00-00-00-front.mp4", utc(2024, 11, 1, 0, 0, 0));
  const json r = detail::scan_footage_at(root, {root}, now);
  EXPECT_EQ(field(r["eligible"], "name"),
            (std::vector<std::string>{"2031-01-01_00-00-00-front.mp4", "at_cutoff.mp4", "future.mp4"}));
  EXPECT_EQ(r["eligible"][0]["ts"], utc(2030, 12, 31, 23, 0, 0)) << "a future name is reported unchanged";
  EXPECT_EQ(r["skipped"]["too_old"], 2);
  EXPECT_EQ(r["total_scanned"], 5);
}

// A clip is listed when today minus its day is at least the given count. With today the 7th and a
// count of 3, days up to the 4th qualify.
TEST_F(Drive, DeletableListingCountsCalendarDaysFromTheName) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  // Falls on the 7th, so the files named for other days would have age zero if the modification
  // time were used.
  const std::time_t recent = utc(2024, 10, 7, 9, 0, 0);
  // Sizes run from 13 to 18 bytes, one per day, which ties the 14 bytes checked below to the clip
  // of the 4th.
  for (int day = 3; day <= 8; ++day)
    mk("TeslaCam/RecentClips/2024-10-0" + std::to_string(day) + "_10-00-00-front.mp4", recent, 10 + day);
  mk("TeslaCam/RecentClips/sub/2024-10-03_10-00-00-front.mp4", recent);  // same name twice: both listed
  mk("TeslaCam/RecentClips/2024-10-04_x.mp4", utc(2024, 10, 8, 0, 0, 0));
  mk("TeslaCam/RecentClips/clip.mp4", utc(2024, 10, 3, 22, 30, 0));  // 4 October locally
  mk("TeslaCam/RecentClips/old.mp4", utc(2020, 1, 1, 0, 0, 0));
  mk("TeslaCam/RecentClips/.hidden.mp4", recent);
  mk("TeslaCam/RecentClips/notes.txt", recent);
  mk("TeslaCam/SavedClips/2024-01-01_00-00-00-front.mp4", recent);
  const Date today{2024, 10, 7};
  const auto three = list_deletable_clips(root, {root}, 3, today);
  std::vector<std::string> got;
  for (const auto& c : three) got.push_back(c["name"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"2024-10-03_10-00-00-front.mp4", "2024-10-04_10-00-00-front.mp4",
                                           "2024-10-04_x.mp4", "clip.mp4", "old.mp4",
                                           "2024-10-03_10-00-00-front.mp4"}));
  EXPECT_EQ(three[1].dump(), json({{"name", "2024-10-04_10-00-00-front.mp4"},
                                   {"path", root + "/TeslaCam/RecentClips/2024-10-04_10-00-00-front.mp4"},
                                   {"size_bytes", 14}})
                                 .dump());
  EXPECT_EQ(list_deletable_clips(root, {root}, std::nullopt, today).size(), 10u);
  EXPECT_EQ(list_deletable_clips(root, {root}, 0, today).size(), 9u) << "no clip from the future day";
  // The clip of the 8th has an age of -1 day, so a count of -1 lets it in where 0 keeps it out.
  EXPECT_EQ(list_deletable_clips(root, {root}, -1, today).size(), 10u);
  // Day counts are compared as given: fractions are not cut, huge counts list nothing.
  const struct {
    double days;
    size_t listed;
  } counts[] = {{2.5, 6}, {2.0, 7}, {0.5, 8}, {-0.5, 9}, {1e19, 0}, {1e300, 0}, {-1e300, 10}};
  // For 2.5 the clip of the 5th, two days old, falls short and six remain; 2.0 admits it and gives
  // seven.
  for (const auto& c : counts) EXPECT_EQ(list_deletable_clips(root, {root}, c.days, today).size(), c.listed) << c.days;
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
    EXPECT_THROW(list_deletable_clips(root, {root}, bad, today), core::ValueError) << bad;
  EXPECT_TRUE(list_deletable_clips(root + "/TeslaCam/SavedClips", {root}, std::nullopt, today).empty());
  EXPECT_TRUE(list_deletable_clips(root, {}, std::nullopt, today).empty());
}

// A refused path adds to the failed count without stopping the rest of the batch. Hidden clips can
// be deleted when named outright, though the listing leaves them out.
TEST_F(Drive, DeletionRemovesOnlyRegularMp4FilesInsideRecentClips) {
  const std::string rc = root + "/TeslaCam/RecentClips";
  const std::string a = mk("TeslaCam/RecentClips/a.mp4"), b = mk("TeslaCam/RecentClips/sub/.b.MP4");
  const std::string mov = mk("TeslaCam/RecentClips/x.mov"), saved = mk("TeslaCam/SavedClips/x.mp4");
  const std::string sentry = mk("TeslaCam/SentryClips/x.mp4");
  const std::string inner_sentry = mk("TeslaCam/RecentClips/SentryClips/x.mp4");
  const std::string top = mk("top.mp4"), outside = mk("../outside.mp4");
  dir("TeslaCam/RecentClips/folder.mp4");
  fs::create_symlink(a, rc + "/link.mp4");
  fs::create_directory_symlink(rc + "/sub", rc + "/sublink");
  // Bears the right extension in the right folder, so being a pipe rather than a regular file is
  // the sole ground for refusal.
  ASSERT_EQ(::mkfifo((rc + "/pipe.mp4").c_str(), 0600), 0);
  const std::vector<std::string> paths = {a,
                                          a,  // already gone the second time
                                          rc + "/sublink/.b.MP4",
                                          b,
                                          mov,
                                          saved,
                                          sentry,
                                          inner_sentry,
                                          top,
                                          outside,
                                          rc + "/folder.mp4",
                                          rc + "/link.mp4",
                                          rc + "/pipe.mp4",
                                          rc + std::string("/a.mp4\0.mov", 11)};
  // Fourteen paths go in: a and b succeed once each, and the other twelve fail, among them the
  // repeat of a and the path with an embedded NUL.
  EXPECT_EQ(delete_clips(paths, {root}).dump(), R"({"deleted":2,"failed":12})");
  EXPECT_FALSE(testutil::exists(a));
  EXPECT_FALSE(testutil::exists(b));
  // By now link.mp4 points at the deleted a.mp4, so the check must see the link itself and not its
  // target.
  for (const auto& kept : {mov, saved, sentry, inner_sentry, top, outside, rc + "/folder.mp4", rc + "/link.mp4",
                           rc + "/pipe.mp4"})
    EXPECT_TRUE(testutil::exists(kept)) << kept;
  EXPECT_EQ(delete_clips({}, {root}).dump(), R"({"deleted":0,"failed":0})");
  // A new clip that would otherwise be deletable, leaving the empty drive list as the one reason
  // for the failure.
  const std::string c = mk("TeslaCam/RecentClips/c.mp4");
  EXPECT_EQ(delete_clips({c}, {}).dump(), R"({"deleted":0,"failed":1})") << "no drive detected";
  EXPECT_TRUE(testutil::exists(c));
}

// Folder names count only from below the root: a drive itself called RecentClips does not qualify
// its files, and one called SavedClips does not rule them out. A Sentry or Saved folder on either
// side of RecentClips does rule a path out.
TEST(InsideRecentClips, LooksOnlyBelowTheDriveRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/media/CAM/TeslaCam/RecentClips/a.mp4", "/media/CAM", true},
      {"/media/CAM/teslacam/recentclips/x/y/a.mp4", "/media/CAM", true},
      {"/media/CAM/TeslaCam/RecentClips/SentryClips/a.mp4", "/media/CAM", false},
      {"/media/CAM/savedclips/RecentClips/a.mp4", "/media/CAM", false},
      {"/media/CAM/RecentClips.mp4", "/media/CAM", false},
      {"/media/RecentClips/notes/a.mp4", "/media/RecentClips", false},
      {"/media/RecentClips/a.mp4", "/media/RecentClips", false},
      {"/media/SavedClips/TeslaCam/RecentClips/a.mp4", "/media/SavedClips", true},
      {"/RecentClips/a.mp4", "/", true},
      {"/elsewhere/RecentClips/a.mp4", "/media/CAM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_recent_clips(c.path, c.root), c.inside) << c.path;
}

}  // namespace
}  // namespace core::storage::footage
