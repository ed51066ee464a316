// Removing a whole tree: what an update leaves in its extraction folder goes, read-only folders
// included, and nothing a link points at is touched. Removing what killed writers left.
#include "core/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::chown(tmp.path().c_str(), 65534, 65534) != 0 ||
          testutil::run({"/bin/chown", "-hR", "65534:65534", tree, tmp / "outside"}).status != 0 ||
          ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(2);
    }
    try {
      remove_tree(tree);
      remove_tree(tmp / "missing");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(testutil::exists(tree));
  EXPECT_EQ(testutil::read_file(tmp / "outside/keep"), "keep");
}

// A writer killed mid-write left its temporary file in the data folder for good (megabytes beside
// the history after a few kills). Only old files of the atomic writer's own form go.
TEST(RemoveStaleTemporaries, OnlyOldFilesOfTheAtomicWritersFormGo) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "data";
  make_dirs(dir + "/below");
  testutil::write_file(tmp / "outside", "keep");
  // What the writer itself leaves when it is killed between its temporary file and the rename.
  const pid_t child = ::fork();
  if (child == 0) {
    PendingFile left(dir + "/upload_history.json", "[]");
    ::_exit(0);  // no destructor runs: the temporary file stays
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto left = testutil::entries_starting_with(dir, "upload_history.json.tmp.");
  ASSERT_EQ(left.size(), 1u);

  enum Kind { kFile, kLink, kFolder };
  const struct {
    std::string name;
    Kind kind;
    bool old;
    bool goes;
  } cases[] = {
      {left[0].substr(dir.size() + 1), kFile, true, true},
      {"startup.log.tmp.zzzz000000", kFile, true, true},
      {"upload_history.json.tmp.0a1b2c3d4e", kFile, false, false},  // younger: may be in the writing
      {"upload_history.json", kFile, true, false},
      {"notes.tmp.0A1B2C3D4E", kFile, true, false},   // the writer draws lower case only
      {"notes.tmp.0a1b2c3d4", kFile, true, false},    // nine characters
      {"notes.tmp.0a1b2c3d4e5", kFile, true, false},  // eleven
      {".tmp.0a1b2c3d4e", kFile, true, false},        // no name before the mark
      {"notes.tmp-0a1b2c3d4e", kFile, true, false},
      {"link.tmp.0a1b2c3d4e", kLink, true, false},
      {"folder.tmp.0a1b2c3d4e", kFolder, true, false},
      {"below/history.json.tmp.0a1b2c3d4e", kFile, true, false},  // only the folder itself
  };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    if (c.kind == kFile && !testutil::exists(path)) testutil::write_file(path, "x");
    if (c.kind == kLink) {
      ASSERT_EQ(::symlink((tmp / "outside").c_str(), path.c_str()), 0);
    }
    if (c.kind == kFolder) make_dirs(path);
    const struct timespec when {now.tv_sec + (c.old ? -3600 : 3600), 0};
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  EXPECT_EQ(remove_stale_temporaries(dir, now), 2u);
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir + "/" + c.name).c_str(), &st) != 0, c.goes) << c.name;
  }
  EXPECT_EQ(testutil::read_file(tmp / "outside"), "keep");
  EXPECT_EQ(remove_stale_temporaries(tmp / "missing", now), 0u);
}

}  // namespace
}  // namespace core::fsutil
