// The drive walk takes shortcuts (kinds from the listing, one status call per file through an
// open folder) that must give exactly what the plain rule gives: the path gate applied to every
// subfolder and every file by its full path. The plain rule is kept here and both are run on
// generated drives full of links, hidden names, pipes, duplicates and old clips.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <unordered_set>

#include "core/storage/dirlist.h"
#include "core/fsutil.h"
#include "core/storage/browse.h"
#include "core/storage/path_gate.h"
#include "core/storage/footage.h"
#include "core/text.h"
#include "support/test_util.h"

namespace core::storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The walk as plainly stated: list, gate each subfolder, sort, hand files on by name.
void reference_walk(const std::string& start, const std::vector<std::string>& roots,
                    const std::function<void(const std::string&, const std::string&)>& on_file) {
  const auto entries = detail::list_dir(start, true);
  if (!entries) return;
  std::vector<std::string> files, subs;
  for (const auto& e : *entries) {
    if (e.is_dir || e.link_to_dir) {
      if (!detail::hidden(e.name) && path_gate::safe_external_path(fsutil::join(start, e.name), roots))
        subs.push_back(e.name);
    } else {
      files.push_back(e.name);
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(subs.begin(), subs.end());
  for (const auto& f : files) on_file(start, f);
  for (const auto& s : subs) reference_walk(fsutil::join(start, s), roots, on_file);
}

bool is_video(const std::string& name) {
  return core::text::ascii_lower(footage::last_extension(name)) == footage::VIDEO_EXT;
}

json reference_scan(const std::string& drive_path, const std::vector<std::string>& roots, timespec now) {
  const auto drive = path_gate::safe_external_path(drive_path, roots);
  if (!drive) return footage::empty_scan();
  const auto recent = footage::find_recent_clips_root(*drive);
  if (!recent) return footage::empty_scan();
  json out = footage::empty_scan();
  std::unordered_set<std::string> seen;
  std::int64_t total = 0, too_old = 0;
  reference_walk(*recent, roots, [&](const std::string& folder, const std::string& name) {
    if (detail::hidden(name) || !is_video(name) || seen.count(name)) return;
    const auto real = path_gate::safe_external_path(fsutil::join(folder, name), roots, true);
    if (!real) return;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return;
    seen.insert(name);
    ++total;
    if (st.st_mtim.tv_sec < now.tv_sec - 40 * 86400) {  // generated ages are far from the cut-off
      ++too_old;
      return;
    }
    json item = footage::eligible_item(name, *real, st.st_size, "recent", footage::clip_ts(name, st));
    auto [minute, camera] = footage::minute_and_camera(name);
    if (minute) item["minute"] = *minute;
    if (camera) item["camera"] = *camera;
    out["eligible"].push_back(item);
  });
  out["skipped"]["too_old"] = too_old;
  out["total_scanned"] = total;
  return out;
}

std::vector<json> reference_all_files(const std::string& path, const std::vector<std::string>& roots) {
  std::vector<json> items;
  const auto real = path_gate::safe_external_path(path, roots);
  if (!real) return items;
  reference_walk(*real, roots, [&](const std::string& folder, const std::string& name) {
    if (detail::hidden(name)) return;
    const auto r = path_gate::safe_external_path(fsutil::join(folder, name), roots, true);
    struct stat st {};
    if (!r || ::stat(r->c_str(), &st) != 0) return;
    items.push_back(browse::file_item(name, *r, st, false));
  });
  return items;
}

// A random drive: folders, clips with and without the naming convention, duplicates, hidden
// names, links to files and folders (inside and outside), broken links, pipes, old clips.
void generate(const std::string& root, std::mt19937& rng, std::time_t now) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* folder_names[] = {"TeslaCam", "RecentClips", "recentclips", "SentryClips", "SavedClips",
                                       ".hidden", "a", "B", "sub", "2024"};
  static const char* file_names[] = {"2024-10-07_14-31-05-front.mp4", "2024-10-07_14-31-05-back.MP4",
                                     "2024-02-30_10-00-00-front.mp4", "clip.mp4", "Z.mp4", "a.mp4",
                                     ".h.mp4", "x.mov", "clip.mp4.part", "2024-10-07_14-31-05.mp4"};
  std::vector<std::string> folders{root, root + "/TeslaCam/RecentClips"};
  fs::create_directories(folders.back());
  fs::create_directories(root + "/outside");
  testutil::write_file(root + "/outside/o.mp4", "o");
  for (int i = 0; i < 25; ++i) {
    const std::string f = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))] + "/" +
                          folder_names[pick(10)];
    std::error_code ec;
    if (fs::create_directories(f, ec) || fs::is_directory(fs::symlink_status(f))) folders.push_back(f);
  }
  for (int i = 0; i < 80; ++i) {
    const std::string dir = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))];
    const std::string p = dir + "/" + file_names[pick(10)];
    if (fs::exists(fs::symlink_status(p))) continue;
    std::error_code ec;
    switch (pick(8)) {
      case 0:
        fs::create_symlink(root + "/outside/o.mp4", p, ec);
        break;
      case 1:
        fs::create_symlink(root + "/nowhere.mp4", p, ec);
        break;
      case 2:
        ::mkfifo(p.c_str(), 0600);
        break;
      case 3:
        fs::create_directory_symlink(folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))], p + "_d", ec);
        break;
      default: {
        testutil::write_file(p, std::string(static_cast<size_t>(pick(5000)), 'x'));
        const std::time_t t = pick(3) == 0 ? now - 100 * 86400 : now - pick(20) * 86400;
        timespec ts[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
      }
    }
  }
}

TEST(WalkReference, FastWalkAgreesWithThePlainRuleOnGeneratedDrives) {
  const std::time_t now = std::time(nullptr);
  size_t eligible = 0, too_old = 0, listed = 0, empty_scans = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    testutil::TempDir tmp;
    const std::string root = fs::canonical(tmp.path()).string();
    std::mt19937 rng(seed);
    generate(root, rng, now);
    const std::vector<std::string> roots{root};
    const timespec t{now, 0};
    const json scan = footage::detail::scan_footage_at(root, roots, t);
    EXPECT_EQ(scan.dump(2), reference_scan(root, roots, t).dump(2)) << "seed " << seed;
    eligible += scan["eligible"].size();
    too_old += scan["skipped"]["too_old"].get<size_t>();
    empty_scans += scan["total_scanned"] == 0;
    listed += browse::list_all_files(root, roots).size();
    EXPECT_EQ(json(browse::list_all_files(root, roots)).dump(2), json(reference_all_files(root, roots)).dump(2))
        << "seed " << seed;
    // Starting below a link, or from a folder reached through one, gives nothing either way.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_symlink() || !fs::is_directory(e.path())) continue;
      EXPECT_TRUE(browse::list_all_files(e.path().string(), roots).empty()) << e.path();
      EXPECT_TRUE(reference_all_files(e.path().string(), roots).empty()) << e.path();
    }
  }
  // The generated drives must exercise every outcome, or the comparison proves little.
  EXPECT_GT(eligible, 40u);
  EXPECT_GT(too_old, 15u);
  EXPECT_GT(listed, eligible);
  EXPECT_LT(empty_scans, 10u);
  std::printf("compared: %zu eligible, %zu too old, %zu listed files, %zu empty scans\n", eligible, too_old,
              listed, empty_scans);
}

}  // namespace
}  // namespace core::storage
