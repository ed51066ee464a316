/*
 * Checks which paths the gate accepts for a given list of root folders and in what form it hands
 * them back. Before each test the fixture builds a fresh tree in a temporary folder, and the cases
 * pass paths in and around that tree to safe_external_path, which answers with a resolved path or
 * with nullopt. Expected values are exact strings built from the same resolved base, so the tree's
 * paths must be resolved before any case is written.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/storage/path_gate.h"
#include "support/test_util.h"

namespace core::storage::path_gate {
namespace {

namespace fs = std::filesystem;

// A drive-like root with a few folders, files and links, and a sibling whose name extends it.
class PathGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because results are compared as strings: if the temporary folder were itself
    // reached through a link, accepted paths would come back spelled differently from root.
    base = fs::canonical(tmp_.path()).string();
    root = base + "/drive";
    fs::create_directories(root + "/TeslaCam/RecentClips");
    fs::create_directories(base + "/drive2");
    fs::create_directories(base + "/outside");
    testutil::write_file(root + "/top.txt", "t");
    testutil::write_file(root + "/TeslaCam/RecentClips/a.mp4", "a");
    testutil::write_file(base + "/drive2/x.mp4", "x");
    testutil::write_file(base + "/outside/secret", "s");
    fs::create_directory_symlink(root + "/TeslaCam", root + "/inner_link");
    fs::create_directory_symlink(base + "/outside", root + "/out_link");
    fs::create_symlink(root + "/top.txt", root + "/file_link");
    fs::create_directory_symlink(root, base + "/alias");
    ::mkfifo((root + "/pipe").c_str(), 0600);
  }
  std::vector<std::string> roots() const { return {root}; }
  testutil::TempDir tmp_;
  std::string base, root;
};

// A nullopt in the second column means refusal. The NUL case needs its explicit length of 21 (8
// for "/top.txt", 1 for the NUL, 12 for "/../TeslaCam"); without it the literal would end at the
// NUL and become the acceptable "/top.txt".
TEST_F(PathGate, AcceptsOnlyWhatLiesWithinTheRootWithoutLinks) {
  struct Case {
    std::string path;
    std::optional<std::string> real;
  } cases[] = {
      {root, root},
      {root + "/", root},
      {root + "//TeslaCam/./RecentClips/a.mp4", root + "/TeslaCam/RecentClips/a.mp4"},
      {root + "/TeslaCam/../top.txt", root + "/top.txt"},  // ".." that stays inside
      {root + "/../outside/secret", std::nullopt},         // ".." that leads out
      {root + "/../drive/top.txt", root + "/top.txt"},     // out and back in, no link on the way
      {base + "/alias/top.txt", std::nullopt},             // reaches the root by another route
      {base + "/drive2/x.mp4", std::nullopt},              // sibling whose name extends the root's
      {root + "/inner_link/RecentClips/a.mp4", std::nullopt},  // a link even back inside the drive
      {root + "/inner_link", std::nullopt},
      {root + "/out_link/secret", std::nullopt},
      {root + "/file_link", std::nullopt},
      {root + "/missing.mp4", std::nullopt},
      {root + "/top.txt/../top.txt", std::nullopt},        // not a folder below the root
      {root + std::string("/top.txt\0/../TeslaCam", 21), std::nullopt},  // NUL inside
      {base, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_external_path(c.path, roots()), c.real) << c.path;
}

TEST_F(PathGate, RegularFileOptionRefusesFoldersPipesAndDevices) {
  EXPECT_EQ(safe_external_path(root + "/top.txt", roots(), true), root + "/top.txt");
  EXPECT_EQ(safe_external_path(root, roots(), true), std::nullopt);
  EXPECT_EQ(safe_external_path(root + "/TeslaCam", roots(), true), std::nullopt);
  EXPECT_EQ(safe_external_path(root + "/pipe", roots(), true), std::nullopt);
  // The same pipe passes without the option, so the refusal above comes from the file type and not
  // from the location.
  EXPECT_EQ(safe_external_path(root + "/pipe", roots()), root + "/pipe");
  // Creating a device node needs privileges, so this check runs only where mknod succeeds.
  if (::mknod((root + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    EXPECT_EQ(safe_external_path(root + "/null", roots(), true), std::nullopt);
  }
}

TEST_F(PathGate, TriesRootsInOrderAndSkipsMissingOnes) {
  EXPECT_EQ(safe_external_path(root + "/top.txt", {}), std::nullopt);
  EXPECT_EQ(safe_external_path(root + "/top.txt", {base + "/gone", root}), root + "/top.txt");
  // Both roots contain the clip, so root_real tells which one matched: the first in the list, not
  // the deepest.
  const auto both = check_external_path(root + "/TeslaCam/RecentClips/a.mp4", {root, root + "/TeslaCam"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->root_real, root);
  // The deeper root still refuses the link that the outer one would refuse too.
  EXPECT_EQ(safe_external_path(root + "/inner_link/RecentClips", {root + "/inner_link"}),
            root + "/TeslaCam/RecentClips");
}

// Links are followed in the root itself but refused below it. Results begin with the link's
// target, so they can't be matched against the root as the caller wrote it.
TEST_F(PathGate, RootThatIsALinkIsTrustedAndResultsComeBackResolved) {
  const std::string mount_link = base + "/mount_link";
  fs::create_directory_symlink(root, mount_link);
  EXPECT_EQ(safe_external_path(mount_link + "/top.txt", {mount_link}), root + "/top.txt");
  EXPECT_EQ(safe_external_path(mount_link, {mount_link}), root);
}

TEST_F(PathGate, RelativePathsAreTakenAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is put back before the test ends.
  const std::string old = fs::current_path();
  fs::current_path(root + "/TeslaCam");
  EXPECT_EQ(safe_external_path("RecentClips/a.mp4", roots(), true), root + "/TeslaCam/RecentClips/a.mp4");
  EXPECT_EQ(safe_external_path("../../outside/secret", roots()), std::nullopt);
  // Single dots, doubled slashes and the trailing slash go, but ".." stays: if y were a link,
  // dropping "y/.." as text could name another place. The folder x doesn't exist, so the disk
  // isn't needed for this.
  EXPECT_EQ(written_form("./x//y/../z/"), root + "/TeslaCam/x/y/../z");
  fs::current_path(old);
  EXPECT_EQ(written_form("/"), "/");
  EXPECT_EQ(written_form("//a/./b"), "/a/b");
}

}  // namespace
}  // namespace core::storage::path_gate
