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
// anyone. Under an access list its entries count, as far as its mask lets them: a 0770 folder of
// ours that grants another user read and search only was once counted as open to others. Asked by
// root and by another user; where root asks, nobody's own attempt to write there shows the answer
// right either way.
TEST(WritableByOthers, OwnerGroupOtherBitsAndAccessLists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  testutil::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  enum Asker { root, as_nobody };
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl's arguments ("" for none)
    Asker asker;
    bool others;
  } cases[] = {
      {"mine", 0, 0, 0755, "", root, false},
      {"mine, group-writable by my private group", 0, 0, 0775, "", root, false},
      {"group-writable by another group", 0, nogroup, 0775, "", root, true},
      {"writable by anyone", 0, 0, 0777, "", root, true},
      {"writable by anyone, sticky", 0, 0, 01777, "", root, true},
      {"another user's", nobody, nogroup, 0755, "", root, true},
      {"mine, an access list for another user", 0, 0, 0755, "-m u:nobody:rwx", root, true},
      {"mine, 0770, another user may read and search", 0, 0, 0770, "-m u:nobody:r-x", root, false},
      {"mine, 0770, another user may write", 0, 0, 0770, "-m u:nobody:rwx", root, true},
      {"mine, 0770, another group may read and search", 0, 0, 0770, "-m g:nogroup:r-x", root, false},
      {"mine, 0770, another group may write", 0, 0, 0770, "-m g:nogroup:rwx", root, true},
      {"mine, my own user named", 0, 0, 0770, "-m u:root:rwx", root, false},
      {"mine, another user's write masked off", 0, 0, 0770, "-m u:nobody:rwx,m::r-x", root, false},
      {"mine, another group owns it, may read and search, the mask open", 0, nogroup, 0770, "-m g::r-x,m::rwx", root,
       false},
      {"mine, another group owns it and may write, another user read", 0, nogroup, 0770, "-m u:daemon:r-x", root,
       true},
      {"mine, 0770, a default list only", 0, 0, 0770, "-d -m u:nobody:rwx", root, false},
      {"root's, asked by another user", 0, 0, 0755, "", as_nobody, false},
      {"its own, asked by another user", nobody, nogroup, 0755, "", as_nobody, false},
      {"its own, group-writable by a shared group", nobody, nogroup, 0775, "", as_nobody, true},
      {"its own, root may write through an access list, asked by another user", nobody, nogroup, 0700,
       "-m u:root:rwx", as_nobody, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / std::to_string(n++);
    make_dir(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (*c.acl) {
      ASSERT_EQ(testutil::run({"/bin/sh", "-c", std::string("setfacl ") + c.acl + " \"$0\"", dir}).status, 0);
    }
    if (c.asker == root) {
      EXPECT_EQ(writable_by_others(dir), c.others);
      const int wrote = testutil::exit_status_as_nobody([&] {
        return Fd(::open((dir + "/by-nobody").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid() ? 1 : 0;
      });
      EXPECT_EQ(wrote, c.others ? 1 : 0) << "nobody's own attempt to write there";
      continue;
    }
    const int answer = testutil::exit_status_as_nobody([&] { return writable_by_others(dir) ? 1 : 0; });
    ASSERT_TRUE(answer == 0 || answer == 1) << answer;
    EXPECT_EQ(answer == 1, c.others);
  }
  EXPECT_TRUE(writable_by_others(tmp / "missing"));
}

// Without /proc (a container may have none) the access list of a folder the walk holds only to look
// at is read from the folder opened for reading: its entries still decide, either way.
TEST(WritableByOthers, AccessListsAreReadWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::TempDir tmp;
  const std::string home = tmp / "h";
  ASSERT_EQ(testutil::run({"/bin/sh", "-c", "mkdir -m 0770 h h/.korrin && setfacl -m u:nobody:r-x h"}, {}, tmp.path())
                .status,
            0);
  ASSERT_EQ(::mount("none", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  // Back before the end: the leak checker of a sanitized build reads /proc as the process ends.
  const struct ProcBack {
    ~ProcBack() { ::umount("/proc"); }
  } proc_back;
  ASSERT_FALSE(testutil::exists("/proc/self/fd"));
  EXPECT_EQ(way_not_ours_reason(home + "/.korrin"), std::nullopt);
  ASSERT_EQ(testutil::run({"setfacl", "-m", "u:nobody:rwx", home}).status, 0);
  EXPECT_EQ(way_not_ours_reason(home + "/.korrin"),
            home + " (owner user 0 (root)) is writable by other users (mode 0770)");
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
