// Removing a whole tree: what an update leaves in its extraction folder goes, read-only folders
// included, and nothing a link points at is touched. Who else may change a folder, and the folders
// on the way to one. Removing what killed writers left, and nothing a live writer holds.
#include "core/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "core/paths.h"
#include "support/mount_ns.h"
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
      ASSERT_TRUE(testutil::grant_user(dir, nobody));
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

// A group's members are the users it lists and the users whose primary group it is. Root's group,
// named like root, listing no one, once counted as root's private one even when another user had
// it as primary group: that user may write where it may. In a mount namespace of the test's own,
// a copy of the user database gives nobody root's group as primary group, as an administrator
// might; nothing of the machine's changes.
TEST(WritableByOthers, AGroupIsSharedWithTheUsersWhosePrimaryGroupItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a user another group";
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string dir = tmp / "shared";
  make_dir(dir, 0775);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  ASSERT_FALSE(writable_by_others(dir));  // root's group is root's alone so far

  std::string users;
  std::istringstream machine_users(testutil::read_file("/etc/passwd"));
  for (std::string line; std::getline(machine_users, line);)
    users += (line.rfind("nobody:", 0) == 0 ? "nobody:x:65534:0:nobody:/nonexistent:/usr/sbin/nologin" : line) + "\n";
  testutil::write_file(tmp / "passwd", users);
  ASSERT_EQ(::chmod((tmp / "passwd").c_str(), 0644), 0);
  ASSERT_EQ(::mount((tmp / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_NE(users.find("nobody:x:65534:0:"), std::string::npos) << users;

  EXPECT_TRUE(writable_by_others(dir));
  // And so it is: nobody, started as the user database says, writes there.
  EXPECT_EQ(testutil::run({"runuser", "-u", "nobody", "--", "touch", dir + "/planted"}).status, 0);
  EXPECT_TRUE(testutil::exists(dir + "/planted"));
  // The data folder in such a group is refused.
  testutil::ScopedEnv home("HOME", tmp.path());
  make_dir(tmp / ".korrin", 0770);
  ASSERT_EQ(::chmod((tmp / ".korrin").c_str(), 0770), 0);
  EXPECT_EQ(testutil::thrown_repr([] { paths::check_data_dir(); }),
            "OSError('the data folder " + tmp / ".korrin" +
                " (owner user 0 (root)) is writable by other users (mode 0770)')");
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
