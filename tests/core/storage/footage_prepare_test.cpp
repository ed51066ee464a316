#include "core/storage/footage_prepare.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "core/errors.h"
#include "core/storage/sei.h"
#include "support/bench_util.h"
#include "support/clip_builder.h"
#include "support/mount_ns.h"
#include "support/test_util.h"

namespace core::storage::footage {
namespace {

using json = nlohmann::ordered_json;

// 2026-03-05 14:07:00 in Europe/Berlin (UTC+1).
constexpr std::time_t kAfternoon = 1772716020;

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(drive_.c_str(), 0755); }

  // Writes one clip per camera for the minute starting at `start` and returns the UploadMinute.
  json minute(std::time_t start, const std::vector<std::string>& cameras, float speed_mps = 13.4f,
              size_t frames = 120) {
    json m;
    const std::string name = testutil::clip_file_name(start, cameras.front());
    m["stem"] = name.substr(0, 19);
    m["ts"] = start;
    m["clips"] = json::array();
    testutil::DrivePlan plan;
    plan.speed_mps = speed_mps;
    for (const auto& cam : cameras) {
      auto path = testutil::write_dashcam_clip(drive_, start, cam, testutil::drive_frames(frames, plan));
      m["clips"].push_back({{"path", path}, {"camera", cam}});
    }
    return m;
  }

  json prepare(const json& minutes, const json& thresholds = nullptr) {
    return prepare_upload_set(minutes, {drive_}, staging_, thresholds);
  }

  testutil::ScopedTimeZone tz_{"Europe/Berlin"};
  testutil::TempDir dir_;
  std::string drive_ = dir_ / "drive";
  std::string staging_ = dir_ / "staging";
};

void expect_hash_matches_file(const json& item) {
  ASSERT_EQ(item["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(item["hash"], digest::sha256_hex(testutil::read_file(item["path"])));
  EXPECT_EQ(item["size_bytes"], testutil::read_file(item["path"]).size());
}

std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(PrepareTest, EmptyListCreatesTheStagingFolderOnly) {
  json set = prepare(json::array());
  EXPECT_TRUE(testutil::exists(staging_));
  EXPECT_EQ(set.dump(), R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":0,"dropped_minutes":0,"verdicts":[]})");
}

TEST_F(PrepareTest, EligibleMinuteOfThreeCamerasStagesEveryFile) {
  json m = minute(kAfternoon, {"front", "back", "left_repeater"});
  json set = prepare(json::array({m}));
  ASSERT_EQ(set["clips"].size(), 3u);
  ASSERT_EQ(set["sei"].size(), 3u);
  ASSERT_EQ(set["fused"].size(), 1u);
  ASSERT_EQ(set["gps"].size(), 1u);
  const std::vector<std::string> item_keys = {"name", "path", "size", "size_bytes", "type", "ts", "minute", "camera", "hash"};
  const char* cams[] = {"front", "back", "left_repeater"};
  for (int i = 0; i < 3; ++i) {
    const json& clip = set["clips"][i];
    EXPECT_EQ(keys_of(clip), item_keys);
    EXPECT_EQ(clip["type"], "recent");
    EXPECT_EQ(clip["camera"], cams[i]);
    EXPECT_EQ(clip["minute"], m["stem"]);
    EXPECT_EQ(clip["ts"], kAfternoon);
    EXPECT_EQ(clip["path"], m["clips"][i]["path"]);
    expect_hash_matches_file(clip);
    const json& sei = set["sei"][i];
    EXPECT_EQ(keys_of(sei), item_keys);
    EXPECT_EQ(sei["name"], m["stem"].get<std::string>() + "-" + cams[i] + ".sei");
    EXPECT_EQ(sei["path"], staging_ + "/" + sei["name"].get<std::string>());
    expect_hash_matches_file(sei);
  }
  const json& fused = set["fused"][0];
  auto fused_keys = item_keys;
  fused_keys.push_back("cameras");
  EXPECT_EQ(keys_of(fused), fused_keys);
  EXPECT_EQ(fused["name"], m["stem"].get<std::string>() + ".fused.sei");
  EXPECT_TRUE(fused["camera"].is_null());
  EXPECT_EQ(fused["cameras"], json::array({"front", "back", "left_repeater"}));
  expect_hash_matches_file(fused);

  const json& gps = set["gps"][0];
  EXPECT_EQ(gps["type"], "gps");
  EXPECT_TRUE(gps["minute"].is_null());
  EXPECT_EQ(gps["ts"], 1772665200);  // 2026-03-05 00:00 local
  EXPECT_EQ(gps["name"].get<std::string>().substr(0, 11), "2026-03-05-");
  expect_hash_matches_file(gps);

  EXPECT_EQ(set["verdicts"][0].dump(),
            R"({"minute":")" + m["stem"].get<std::string>() +
                R"(","eligible":true,"row_count":120,"samples_kmh":[48.24,48.24,48.24],"avg_speed_kmh":48.24,"hour":14})");

  // The same minutes again: the same names and hashes, files rewritten with identical bytes.
  json again = prepare(json::array({m}));
  EXPECT_EQ(again, set);
}

TEST_F(PrepareTest, FailingClipDropsItsMinuteButEveryClipIsExamined) {
  json outside = minute(kAfternoon, {"front", "back"});
  outside["clips"][0]["path"] = "/etc/passwd";
  json no_sei = minute(kAfternoon + 60, {"front", "back"}, 13.4f, 0);
  json set = prepare(json::array({outside, no_sei}));
  EXPECT_EQ(set["dropped_minutes"], 2);
  EXPECT_EQ(set["no_valid_sei"], 2);  // the refused path counts nothing; both clips without SEI do
  EXPECT_TRUE(set["verdicts"].empty());
  EXPECT_TRUE(set["gps"].empty());
}

TEST_F(PrepareTest, EligibilityLadder) {
  struct Case {
    const char* what;
    int hour;
    float speed_mps;
    size_t frames;
    json thresholds;
    bool eligible;
  } cases[] = {
      {"100 rows pass", 14, 13.4f, 100, nullptr, true},
      {"99 rows do not", 14, 13.4f, 99, nullptr, false},
      {"hour 22 is night", 22, 13.4f, 120, nullptr, false},
      {"hour 4 is night", 4, 13.4f, 120, nullptr, false},
      {"hour 21 is day", 21, 13.4f, 120, nullptr, true},
      {"hour 5 is day", 5, 13.4f, 120, nullptr, true},
      {"5.00 km/h is in the band", 14, 1.3888889f, 120, nullptr, true},
      {"65.00 km/h is in the band", 14, 18.055555f, 120, nullptr, true},
      {"4.99 km/h is not", 14, 1.3861111f, 120, nullptr, false},
      {"65.01 km/h is not", 14, 18.058333f, 120, nullptr, false},
      {"standing still is not", 14, 0.0f, 120, json::object(), false},
      {"unless the minimum is 0", 14, 0.0f, 120, {{"min_speed_kmh", 0}}, true},
      {"other keys leave the defaults", 14, 0.0f, 120, {{"unrelated", 1}}, false},
      {"a later night start", 22, 13.4f, 120, {{"night_start_time", 23}}, true},
  };
  for (const auto& c : cases) {
    testutil::TempDir fresh;
    drive_ = fresh / "drive";
    staging_ = fresh / "staging";
    ::mkdir(drive_.c_str(), 0755);
    // kAfternoon is 14:07 local; move to the wanted hour of the same day.
    const std::time_t start = kAfternoon + (c.hour - 14) * 3600;
    json set = prepare(json::array({minute(start, {"front"}, c.speed_mps, c.frames)}), c.thresholds);
    ASSERT_EQ(set["verdicts"].size(), 1u) << c.what;
    EXPECT_EQ(set["verdicts"][0]["eligible"], c.eligible) << c.what << " " << set["verdicts"][0].dump();
    EXPECT_EQ(set["fused"].size(), c.eligible ? 1u : 0u) << c.what;
    // Excluded or not, the minute's GPS track reaches the day log.
    EXPECT_EQ(set["gps"].size(), 1u) << c.what;
    if (!c.eligible) {
      // Nothing of the minute's own is staged: only the day log is in the folder.
      int files = 0;
      for (auto& e : std::filesystem::directory_iterator(staging_)) files += e.is_regular_file();
      EXPECT_EQ(files, 1) << c.what;
    }
  }
}

TEST_F(PrepareTest, GpsSourceIsTheLastFrontClipElseTheFirst) {
  auto rows_of = [&](const std::vector<std::pair<std::string, size_t>>& clips, std::time_t start) {
    json m = minute(start, {clips[0].first}, 13.4f, clips[0].second);
    for (size_t i = 1; i < clips.size(); ++i) {
      auto path = testutil::write_dashcam_clip(drive_, start, clips[i].first,
                                               testutil::drive_frames(clips[i].second));
      m["clips"].push_back({{"path", path}, {"camera", clips[i].first}});
    }
    return prepare(json::array({m}))["verdicts"][0]["row_count"].get<int>();
  };
  EXPECT_EQ(rows_of({{"back", 110}, {"front", 130}}, kAfternoon), 130);
  EXPECT_EQ(rows_of({{"back", 110}, {"left_repeater", 130}}, kAfternoon + 60), 110);
}

TEST_F(PrepareTest, MinutesOnBothSidesOfMidnightGiveTwoDayLogs) {
  const std::time_t before = 1772751540;  // 2026-03-05 23:59 local
  json set = prepare(json::array({minute(before, {"front"}), minute(before + 60, {"front"})}));
  ASSERT_EQ(set["gps"].size(), 2u);
  EXPECT_EQ(set["gps"][0]["ts"], 1772665200);
  EXPECT_EQ(set["gps"][1]["ts"], 1772751600);
  EXPECT_EQ(set["gps"][0]["name"].get<std::string>().substr(0, 10), "2026-03-05");
  EXPECT_EQ(set["gps"][1]["name"].get<std::string>().substr(0, 10), "2026-03-06");
}

TEST_F(PrepareTest, MalformedInputFailsTheCall) {
  json good = minute(kAfternoon, {"front"});
  json bad_stem = good;
  bad_stem["stem"] = "2026-02-30_10-00-00";
  EXPECT_THROW(prepare(json::array({bad_stem})), ValueError);
  // A dropped minute's stem is never read.
  json dropped = bad_stem;
  dropped["clips"][0]["path"] = "/nowhere.mp4";
  EXPECT_EQ(prepare(json::array({dropped}))["dropped_minutes"], 1);

  json no_clips = good;
  no_clips["clips"] = json::array();
  EXPECT_EQ(prepare(json::array({no_clips}))["dropped_minutes"], 1);

  json no_camera = good;
  no_camera["clips"][0].erase("camera");
  EXPECT_THROW(prepare(json::array({no_camera})), ValueError);
  json no_ts = good;
  no_ts.erase("ts");
  EXPECT_THROW(prepare(json::array({no_ts})), ValueError);
  EXPECT_THROW(prepare(json::array({good}), json::array({1})), ValueError);
  EXPECT_THROW(prepare(json::array({good}), {{"min_speed_kmh", "fast"}}), ValueError);
  // Empty values of any kind mean "no overrides".
  for (json empty : {json(), json(false), json(0), json(""), json::array(), json::object()})
    EXPECT_EQ(prepare(json::array({good}), empty)["verdicts"][0]["eligible"], true) << empty.dump();
}

// A staging folder that fills up fails the call with the system's error and leaves no file
// half-written: every file there is either whole or absent.
TEST_F(PrepareTest, FullStagingDiskFailsTheCallWithoutPartialFiles) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  // Room for two of the three CSVs: the third write is the one that fails.
  const size_t csv_bytes = sei::sei_csv_text(testutil::drive_frames(600)).size();
  const size_t room = (csv_bytes * 5 / 2 + 4095) / 4096 * 4096;
  ::mkdir(staging_.c_str(), 0755);
  if (::mount("tmpfs", staging_.c_str(), "tmpfs", 0, ("size=" + std::to_string(room)).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Clips in memory have their CSVs written when staged; clips from the drive have them begun
  // while the next clip is read. Either way the outcome is that of writing them in turn.
  for (const bool from_drive : {false, true}) {
    SCOPED_TRACE(from_drive ? "clips from the drive" : "clips in memory");
    for (auto& entry : std::filesystem::directory_iterator(staging_)) std::filesystem::remove(entry.path());
    auto clips_of = [&](std::time_t start) {
      json m = minute(start, {"front", "back", "left_repeater"}, 13.4f, 600);
      if (from_drive)
        for (const json& clip : m["clips"]) testutil::drop_from_page_cache(clip["path"]);
      return json::array({m});
    };
    // A minute that is not staged (at night) writes nothing of its own, so a full disk fails it
    // not: CSVs begun for it leave no trace.
    const json night = prepare(clips_of(kAfternoon + 9 * 3600));
    EXPECT_FALSE(night["verdicts"][0]["eligible"]);
    ASSERT_EQ(night["gps"].size(), 1u);
    for (auto& entry : std::filesystem::directory_iterator(staging_))
      EXPECT_EQ(entry.path().string(), night["gps"][0]["path"]) << "only the day log";
    std::filesystem::remove(night["gps"][0]["path"].get<std::string>());

    try {
      prepare(clips_of(kAfternoon));
      ADD_FAILURE() << "a full staging folder did not fail the call";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ENOSPC) << e.what();
    }
    // What was staged before the disk filled up is whole; no temporary file is left.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(staging_)) {
      ++files;
      const std::string name = entry.path().filename();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      const std::string bytes = testutil::read_file(entry.path());
      EXPECT_EQ(bytes.size(), csv_bytes) << name;
    }
    EXPECT_EQ(files, 2);
  }
  ::umount(staging_.c_str());
}

// Clips that must come from the drive are read once, front to back, and hashed on the way; the
// upload set is the very one the same clips give from memory.
TEST_F(PrepareTest, ColdClipsOnADriveAreReadOnceForTheSameSet) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive drive("korrin-cold-prepare", 64);
  if (!drive.ok()) return;
  drive_ = drive.path();
  json m = minute(kAfternoon, {"front", "back", "left_repeater"}, 13.4f, 600);
  size_t clip_bytes = 0;
  for (const json& clip : m["clips"]) {
    const std::string path = clip["path"];
    clip_bytes += testutil::read_file(path).size();
    ASSERT_TRUE(testutil::drop_from_page_cache(path));
    ASSERT_FALSE(testutil::clip_in_memory(path)) << "the drive's pages stayed in memory";
  }
  const unsigned long long before = testutil::proc_io("rchar");
  const json cold = prepare(json::array({m}));
  const unsigned long long read = testutil::proc_io("rchar") - before;
  ASSERT_EQ(cold["clips"].size(), 3u);
  for (const json& item : cold["clips"]) expect_hash_matches_file(item);
  // Each clip once (a second read of any would add a third); besides, a few small files: the
  // day log hashed, the time zone, the mount table.
  EXPECT_GE(read, clip_bytes);
  EXPECT_LT(read, clip_bytes + clip_bytes / 6);
  EXPECT_EQ(prepare(json::array({m})), cold) << "the clips, now in memory, give the same set";
}

}  // namespace
}  // namespace core::storage::footage
