// Removing a whole tree: what an update leaves in its extraction folder goes, read-only folders
// included, and nothing a link points at is touched.
#include "core/fsutil.h"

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

}  // namespace
}  // namespace core::fsutil
