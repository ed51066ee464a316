/*
 * Builds small folder trees in a temporary directory and checks what the browse functions report
 * about them: listings of one level and of a whole tree, type labels, readability and the TeslaCam
 * layout. Tests create entries below the fixture's root, then pass a start path together with the
 * list of allowed roots, so most calls also go through the path gate. Results are compared as
 * ordered name lists or as dumped JSON, which makes sort order and key order part of the contract.
 */
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/storage/browse.h"
#include "support/test_util.h"

namespace core::storage::browse {
namespace {

namespace fs = std::filesystem;

// Keeps the items' order, so one comparison checks sorting and filtering together.
std::vector<std::string> names(const std::vector<json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["name"].get<std::string>());
  return out;
}

// Sets access and modification time alike, on a link itself rather than its target. A failed
// ASSERT here leaves this helper, not the calling test.
void set_mtime(const std::string& path, std::time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

using testutil::utc;

class Browse : public ::testing::Test {
 protected:
  // The canonical path has no symbolic link in it; expected paths are built by appending to it.
  void SetUp() override { root = fs::canonical(tmp_.path()).string(); }
  std::string mk(const std::string& rel, const std::string& data = "") {
    const std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    testutil::write_file(p, data);
    return p;
  }
  testutil::TempDir tmp_;
  std::string root;
};

TEST_F(Browse, OneLevelListingPutsFoldersFirstAndHidesDotsAndLinks) {
  mk("b.TXT", "12345");
  fs::create_directory(root + "/A");
  mk("a.txt");
  mk(".hidden");
  mk("\xc3\x89t\xc3\xa9.txt");  // "Été.txt": sorted by its lower-cased form, after plain letters
  mk("bad\xff.txt");              // not UTF-8: never reaches the page
  fs::create_symlink(root + "/a.txt", root + "/link");
  fs::create_directory_symlink(root + "/A", root + "/0dirlink");
  ::mkfifo((root + "/pipe.fifo").c_str(), 0600);
  const auto items = list_files(root, {root});
  // Without regard to case, a.txt comes before b.TXT. The pipe is listed here, though the
  // recursive listing leaves it out.
  EXPECT_EQ(names(items), (std::vector<std::string>{"A", "a.txt", "b.TXT", "pipe.fifo", "\xc3\x89t\xc3\xa9.txt"}));
  // A folder has an empty size text but a numeric size_bytes of 0. The modification time differs
  // per run, so it is copied from the item itself.
  EXPECT_EQ(items[0].dump(), R"({"name":"A","path":")" + root +
                                 R"(/A","is_dir":true,"size":"","size_bytes":0,"type":"Folder","modified":)" +
                                 items[0]["modified"].dump() + "}");
  EXPECT_EQ(items[2]["size"], "5.0 B");
  EXPECT_EQ(items[2]["size_bytes"], 5);
  EXPECT_EQ(items[2]["type"], "TXT File");
  // The label comes from the extension, not from the kind of file.
  EXPECT_EQ(items[3]["type"], "FIFO File");
}

TEST_F(Browse, ModifiedIsLocalTimeToTheMinuteWithSecondsDropped) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  const std::string p = mk("clip.mp4");
  // Rounding to the nearest minute would give 09:06 here; the text must say 09:05.
  set_mtime(p, utc(2024, 10, 7, 7, 5, 59));  // 09:05:59 summer time
  EXPECT_EQ(list_files(root, {root})[0]["modified"], "2024-10-07  09:05");
  set_mtime(p, utc(2024, 1, 7, 23, 59, 59));  // 00:59:59 winter time, next day
  EXPECT_EQ(list_files(root, {root})[0]["modified"], "2024-01-08  00:59");
}

// A leading dot starts no extension, so .bashrc is a plain File, while .a.b has the extension b.
// Upper-casing ß gives two letters, SS, which a mapping of one character to one character cannot
// produce.
TEST(TypeText, LastExtensionUpperCasedWithFullMappings) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"clip.mp4", "MP4 File"}, {"a.tar.gz", "GZ File"}, {".bashrc", "File"},   {"name.", "File"},
      {"README", "File"},       {"x.straße", "STRASSE File"}, {".a.b", "B File"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_text(c.name, false), c.type) << c.name;
  EXPECT_EQ(type_text("x.mp4", true), "Folder");
}

TEST_F(Browse, RecursiveListingIsDepthFirstInCodePointOrderAndSkipsUnsafeEntries) {
  mk("Z.mp4");
  mk("a.mp4");
  mk("B/b1.mp4");
  mk("a/a1.mp4");
  mk("a/deeper/d.mp4");
  mk(".hidden/h.mp4");
  mk("a/.h.mp4");
  mk("elsewhere/e.mp4");
  fs::create_directory_symlink(root + "/elsewhere", root + "/linked");
  fs::create_symlink(root + "/Z.mp4", root + "/zlink.mp4");
  ::mkfifo((root + "/pipe").c_str(), 0600);
  const auto items = list_all_files(root, {root});
  // In each folder the files come first, then its subfolders. Capitals sort before small letters:
  // Z.mp4 precedes a.mp4, and B is entered before a and elsewhere.
  EXPECT_EQ(names(items), (std::vector<std::string>{"Z.mp4", "a.mp4", "b1.mp4", "a1.mp4", "d.mp4", "e.mp4"}));
  EXPECT_EQ(items[4]["path"], root + "/a/deeper/d.mp4");
  EXPECT_EQ(items[4]["is_dir"], false);
  // A deeper start works; a file, a path outside the roots and a missing one give nothing.
  EXPECT_EQ(names(list_all_files(root + "/a", {root})), (std::vector<std::string>{"a1.mp4", "d.mp4"}));
  EXPECT_TRUE(list_all_files(root + "/a.mp4", {root}).empty());
  EXPECT_TRUE(list_all_files(root + "/linked", {root}).empty());
  // The start is the parent of the allowed root, so it lies outside, although a permitted folder
  // is below it.
  EXPECT_TRUE(list_all_files(root, {root + "/a"}).empty());
}

TEST_F(Browse, ReadabilityFollowsThePathGateAndTheListing) {
  mk("f.txt");
  EXPECT_TRUE(is_drive_readable(root, {root}));
  EXPECT_FALSE(is_drive_readable(root + "/f.txt", {root}));
  EXPECT_TRUE(list_files(root + "/f.txt", {root}).empty());
  EXPECT_FALSE(is_drive_readable(root + "/missing", {root}));
  // An empty list of roots permits nothing.
  EXPECT_FALSE(is_drive_readable(root, {}));
}

// Folder names match in either case, but a file or a link in a folder's place counts as missing.
// TeslaCam is checked before RecentClips, so an empty drive reports no_teslacam.
TEST_F(Browse, LayoutGateNamesTheFirstMissingPiece) {
  struct Case {
    std::vector<std::string> dirs, files;
    std::vector<std::pair<std::string, std::string>> links;  // target, link
    const char* reason;                                      // nullptr: ok
  } cases[] = {
      {{"TeslaCam/RecentClips"}, {}, {}, nullptr},
      {{"teslacam/RECENTCLIPS"}, {}, {}, nullptr},
      {{"TESLACAM/recentClips/x"}, {"TESLACAM/recentClips/x/a.mp4"}, {}, nullptr},
      {{}, {}, {}, "no_teslacam"},
      {{}, {"TeslaCam"}, {}, "no_teslacam"},
      {{"real/RecentClips"}, {}, {{"real", "TeslaCam"}}, "no_teslacam"},
      {{"TeslaCam"}, {}, {}, "no_recentclips"},
      {{"TeslaCam"}, {"TeslaCam/RecentClips"}, {}, "no_recentclips"},
      {{"TeslaCam", "rc"}, {}, {{"rc", "TeslaCam/RecentClips"}}, "no_recentclips"},
      {{"TeslaCam/SavedClips", "TeslaCam/.RecentClips"}, {}, {}, "no_recentclips"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string drive = root + "/case" + std::to_string(n++);
    fs::create_directories(drive);
    // Folders come first because some files and links are placed inside them.
    for (const auto& d : c.dirs) fs::create_directories(drive + "/" + d);
    for (const auto& f : c.files) testutil::write_file(drive + "/" + f, "");
    for (const auto& [target, link] : c.links) fs::create_directory_symlink(drive + "/" + target, drive + "/" + link);
    const json got = check_tesla_structure(drive, {root});
    const json want = {{"ok", c.reason == nullptr}, {"reason", c.reason ? json(c.reason) : json(nullptr)}};
    EXPECT_EQ(got.dump(), want.dump()) << drive;
  }
  // Here case0 has a complete layout, but the path asked about is its parent, outside the allowed
  // root. The gate's answer, unreadable, comes before a layout reason.
  EXPECT_EQ(check_tesla_structure(root, {root + "/case0"}).dump(), R"({"ok":false,"reason":"unreadable"})");
  EXPECT_EQ(check_tesla_structure(root + "/case0/TeslaCam/RecentClips/nothing", {root}).dump(),
            R"({"ok":false,"reason":"unreadable"})");
}

}  // namespace
}  // namespace core::storage::browse
