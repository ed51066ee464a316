// The member scan of Linux update archives: archives written member by member, as an attacker
// would write them, each refused for what its first harmful member does; a sound archive with
// links that stay inside passes.
#include "core/updater/archive_scan.h"

#include <gtest/gtest.h>

#include "core/updater/log.h"
#include "support/tar_builder.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using testutil::TarMember;

std::string scan_error(const std::string& path) {
  try {
    check_archive_members(path);
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

TEST(ArchiveScan, RefusesMembersThatLeaveTheTree) {
  testutil::TempDir tmp;
  const std::vector<TarMember> sound = {
      TarMember::folder("bin/", 0755),
      TarMember::file("./bin/Korrin", "#!/bin/sh\n", 0755),
      TarMember::file("bin/VERSION", "2.0\n"),
      TarMember::file("bin/lib/libx.so.1", "elf"),
      TarMember::link_to("bin/lib/libx.so", "libx.so.1"),
      TarMember::link_to("bin/lib/again", "../lib/./libx.so"),
      TarMember::hard_link_to("bin/hard", "bin/VERSION"),
  };
  const auto with = [&](std::vector<TarMember> extra) {
    std::vector<TarMember> all = sound;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::string member = "update.tar.gz is not a safe update archive: member ";
  const struct {
    const char* what;
    std::vector<TarMember> members;
    std::string error;
  } cases[] = {
      {"sound", sound, ""},
      {"absolute", with({TarMember::file("/etc/cron.d/evil", "x")}), member + "'/etc/cron.d/evil' has an absolute path"},
      {"dot-dot", with({TarMember::file("bin/../../evil", "x")}), member + "'bin/../../evil' has a '..' component"},
      {"absolute link", with({TarMember::link_to("bin/passwd", "/etc/passwd")}),
       member + "'bin/passwd' is a link leading out of the tree"},
      {"climbing link", with({TarMember::link_to("bin/out", "../../home")}),
       member + "'bin/out' is a link leading out of the tree"},
      // Lexically "bin/y/../../x" is "x", inside; but y is the folder bin itself, so it climbs out.
      {"link through a link", with({TarMember::link_to("bin/y", "."), TarMember::link_to("bin/z", "y/../../x")}),
       member + "'bin/z' is a link leading out of the tree"},
      {"link loop", with({TarMember::link_to("bin/a", "b"), TarMember::link_to("bin/b", "a/c")}),
       member + "'bin/a' is a link leading out of the tree"},
      {"written through a link", with({TarMember::link_to("bin/d", "."), TarMember::file("bin/d/e", "x")}),
       member + "'bin/d/e' lies under a symbolic link member"},
      {"absolute hard link", with({TarMember::hard_link_to("bin/shadow", "/etc/shadow")}),
       member + "'bin/shadow' is a link leading out of the tree"},
      {"climbing hard link", with({TarMember::hard_link_to("bin/h", "bin/../../x")}),
       member + "'bin/h' is a link leading out of the tree"},
      {"fifo", with({TarMember::special("bin/pipe", TarMember::fifo)}), member + "'bin/pipe' is a device, fifo or socket"},
      {"device", with({TarMember::special("bin/null", TarMember::chardev)}), member + "'bin/null' is a device, fifo or socket"},
      {"set-user-id", with({TarMember::file("bin/su", "x", 04755)}),
       member + "'bin/su' carries set-user-id or set-group-id bits"},
      {"set-group-id folder", with({TarMember::folder("bin/share/", 02755)}),
       member + "'bin/share/' carries set-user-id or set-group-id bits"},
      {"line break in a name", with({TarMember::file("/bin/a\nb", "x")}), member + "'/bin/a\\nb' has an absolute path"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / "update.tar.gz";
    testutil::write_tar_gz(path, c.members);
    EXPECT_EQ(scan_error(path), c.error) << c.what;
  }
}

TEST(ArchiveScan, RefusesWhatIsNoArchive) {
  testutil::TempDir tmp;
  const std::string path = tmp / "update.tar.gz";
  testutil::write_tar_gz(path, {TarMember::file("bin/Korrin", std::string(100000, 'k'))});
  const std::string whole = testutil::read_file(path);
  const std::string prefix = "update.tar.gz cannot be read as a .tar.gz archive: ";
  for (const std::string& bytes : {std::string("not an archive at all"), whole.substr(0, whole.size() / 2)}) {
    testutil::write_file(path, bytes);
    EXPECT_EQ(scan_error(path).rfind(prefix, 0), 0u) << scan_error(path);
  }
  EXPECT_EQ(scan_error(tmp / "missing.tar.gz").rfind("missing.tar.gz cannot be read as a .tar.gz archive: ", 0), 0u);
}

}  // namespace
}  // namespace core::updater
