// Removing a whole tree: what an update leaves in its extraction folder goes, read-only folders
// included, and nothing a link points at is touched. Who else may change a folder. Removing what
// killed writers left, and nothing a live writer holds.
#include "core/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/test_util.h"

namespace core::fsutil {
namespace {

TEST(RemoveTree, ReadOnlyFoldersGoAndLinksAreNotFollowed) {
  testutil::TempDir tmp;
  const std::string tree = tmp / "pellam-update-x";
  make_dirs(tree + "/bin/lib");
  make_dirs(tmp / "outside");
  testutil::write_file(tree + "/bin/lib/libx.so", "so");
  testutil::write_file(tmp / "outside/keep", "keep");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tree + "/bin/out").c_str()), 0);
  ::chmod((tree + "/bin/lib").c_str(), 0555);
  ::chmod((tree + "/bin").c_str(), 0555);
  // Root may remove from any folder: the removal runs as another user, who owns the tree.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(testutil::run({"/bin/chown", "-hR", "65534:65534", tree, tmp / "outside"}).status, 0);
  }
  EXPECT_EQ(testutil::exit_status_as_nobody([&] {
              remove_tree(tree);
              remove_tree(tmp / "missing");
              return 0;
            }),
            0);
  EXPECT_FALSE(testutil::exists(tree));
  EXPECT_EQ(testutil::read_file(tmp / "outside/keep"), "keep");
}

// Sets an access list on `path` granting the user `uid` rwx (its mask rwx, so the group bits read
// rwx), as setfacl -m u:<uid>:rwx would.
bool grant_user(const std::string& path, uid_t uid) {
  std::string acl;
  const auto put = [&](std::uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);  // version
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{0x01, 7, ~0u}, {0x02, 7, uid}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// Who besides us may change a folder: its owner, its group when that is not our private group, or
// anyone; an access list counts whatever the group. Asked by root and by another user.
TEST(WritableByOthers, OwnerGroupOtherBitsAndAccessLists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  testutil::TempDir tmp;
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  enum Asker { root, as_nobody };
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool acl;
    Asker asker;
    bool others;
  } cases[] = {
      {"mine", 0, 0, 0755, false, root, false},
      {"mine, group-writable by my private group", 0, 0, 0775, false, root, false},
      {"group-writable by another group", 0, nogroup, 0775, false, root, true},
      {"writable by anyone", 0, 0, 0777, false, root, true},
      {"writable by anyone, sticky", 0, 0, 01777, false, root, true},
      {"another user's", nobody, nogroup, 0755, false, root, true},
      {"mine, an access list for another user", 0, 0, 0755, true, root, true},
      {"root's, asked by another user", 0, 0, 0755, false, as_nobody, false},
      {"its own, asked by another user", nobody, nogroup, 0755, false, as_nobody, false},
      {"its own, group-writable by a shared group", nobody, nogroup, 0775, false, as_nobody, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / std::to_string(n++);
    make_dir(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.acl) {
      ASSERT_TRUE(grant_user(dir, nobody));
    }
    if (c.asker == root) {
      EXPECT_EQ(writable_by_others(dir), c.others);
      continue;
    }
    ::chmod(tmp.path().c_str(), 0755);
    const int answer = testutil::exit_status_as_nobody([&] { return writable_by_others(dir) ? 1 : 0; });
    ASSERT_TRUE(answer == 0 || answer == 1) << answer;
    EXPECT_EQ(answer == 1, c.others);
  }
  EXPECT_TRUE(writable_by_others(tmp / "missing"));
}

// A start's clean-up, in another process (a second instance sharing the home), removes a
// temporary file only when its writer is gone: one still being written stays, whatever its age.
TEST(RemoveStaleTemporaries, OnlyFilesWhoseWriterIsGone) {
  testutil::TempDir dir;
  // A writer killed mid-write: its process ends before the file is put in place or removed.
  ASSERT_EQ(testutil::exit_status_in_child([&] {
              static_cast<void>(new PendingFile(dir / "dead.json", "[1"));
              return 0;
            }),
            0);
  ASSERT_EQ(testutil::entries_starting_with(dir.path(), "dead.json.tmp.").size(), 1u);
  // A writer in the middle of its write.
  PendingFile live(dir / "live.json", "[2]");
  const struct timespec later = {std::time(nullptr) + 3600, 0};
  EXPECT_EQ(testutil::exit_status_in_child([&] { return static_cast<int>(remove_stale_temporaries(dir.path(), later)); }),
            1);
  EXPECT_TRUE(testutil::entries_starting_with(dir.path(), "dead.json").empty());
  EXPECT_EQ(testutil::entries_starting_with(dir.path(), "live.json.tmp.").size(), 1u);
  live.commit();
  EXPECT_EQ(testutil::read_file(dir / "live.json"), "[2]");
}

}  // namespace
}  // namespace core::fsutil
