// The member check and the unpacking of Linux update archives: archives written member by member,
// as an attacker would write them, each refused for what its first harmful member does; a sound
// archive with links that stay inside passes, and unpacks to exactly what was checked.
#include "core/updater/archive_scan.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "core/updater/log.h"
#include "support/tar_builder.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using testutil::nested_folders;
using testutil::TarMember;

std::string scan_error(const std::string& path, const ArchiveLimits& limits = {}) {
  try {
    const std::string name = path.substr(path.rfind('/') + 1);
    check_archive(open_archive(path).get(), name, limits);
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
      // The kernel gives up on a loop as on a chain of more than 40 links.
      {"link loop", with({TarMember::link_to("bin/a", "b"), TarMember::link_to("bin/b", "a/c")}),
       member + "'bin/a' is a link that takes more than 40 links to resolve"},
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
      // Inside the unpacking folder, but beside the folder that becomes the installation.
      {"link to a sibling of the top folder", with({TarMember::link_to("bin/data", "../victim")}),
       member + "'bin/data' is a link leading out of the tree"},
      {"link climbing through the top folder", with({TarMember::link_to("bin/lib/v", "../../victim/lib")}),
       member + "'bin/lib/v' is a link leading out of the tree"},
      {"link through a link to the top's sibling",
       with({TarMember::link_to("bin/lib/up", ".."), TarMember::link_to("bin/w", "lib/up/../x")}),
       member + "'bin/w' is a link leading out of the tree"},
      // link() makes the hard link a second name of the symbolic link, whose target then reads from
      // another folder: bin/h would be "../../x" read from bin, beside the installation.
      {"hard link to a symbolic link",
       with({TarMember::folder("bin/a/b/"), TarMember::link_to("bin/a/b/l", "../../x"),
             TarMember::hard_link_to("bin/h", "bin/a/b/l")}),
       member + "'bin/h' is a hard link to no file before it"},
      {"hard link to a later member", with({TarMember::hard_link_to("bin/h", "bin/later"), TarMember::file("bin/later", "x")}),
       member + "'bin/h' is a hard link to no file before it"},
      // Which of two members with one name gets written is up to the unpacker.
      {"a name twice", with({TarMember::link_to("bin/VERSION", "../../../etc/passwd")}),
       member + "'bin/VERSION' clashes with another member"},
      {"a link where a folder was", with({TarMember::link_to("bin/lib", ".")}), member + "'bin/lib' clashes with another member"},
      {"a member under a file", with({TarMember::file("bin/VERSION/x", "x")}),
       member + "'bin/VERSION/x' lies under a member that is no folder"},
      {"an over-long name", with({TarMember::file("bin/" + std::string(4092, 'n'), "x")}),
       member + "'bin/" + std::string(4092, 'n') + "' has a name or link target longer than 4095 bytes"},
      // libarchive reads an empty target as none at all; the member's name is still known.
      {"a link with an empty target", with({TarMember::link_to("bin/nowhere", "")}),
       member + "'bin/nowhere' is a link with an empty target"},
      // No installation nests that deep; the check's work per name grows with its depth.
      {"a name 128 levels deep", with({TarMember::file("bin/" + nested_folders(126) + "f", "x")}), ""},
      {"a name 129 levels deep", with({TarMember::file("bin/" + nested_folders(127) + "f", "x")}),
       member + "'bin/" + nested_folders(127) + "f' has a name more than 128 levels deep"},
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
  // A tar archive that is not compressed is no .tar.gz.
  const std::string plain = testutil::tar_header("bin/Korrin", '0', 1) + testutil::tar_body("k") + testutil::tar_end();
  for (const std::string& bytes : {std::string("not an archive at all"), whole.substr(0, whole.size() / 2), plain}) {
    testutil::write_file(path, bytes);
    EXPECT_EQ(scan_error(path).rfind(prefix, 0), 0u) << scan_error(path);
  }
  EXPECT_EQ(scan_error(tmp / "missing.tar.gz").rfind("missing.tar.gz cannot be read as a .tar.gz archive: ", 0), 0u);
}

// Links that point at each other in a fan: each one's target names the next twice, so following
// every path anew doubles the work per link. Each link is resolved once: a fan of 31 is judged at
// once, and one of 41 nests past the kernel's 40 links; a target of many steps in a small archive
// exceeds the work its size allows.
TEST(ArchiveScan, LinkResolutionIsBoundedByTheArchivesSize) {
  testutil::TempDir tmp;
  const auto fan = [](int links) {
    std::vector<TarMember> members = {TarMember::folder("bin/d/sub/")};
    for (int i = 0; i + 1 < links; ++i) {
      const std::string next = "l" + std::to_string(i + 1);
      members.push_back(TarMember::link_to("bin/d/l" + std::to_string(i), next + "/../" + next));
    }
    members.push_back(TarMember::link_to("bin/d/l" + std::to_string(links - 1), "sub"));
    return members;
  };
  std::string long_target;
  for (int i = 0; i < 200; ++i) long_target += "sub/../";
  const struct {
    const char* what;
    std::vector<TarMember> members;
    std::string error;
  } cases[] = {
      {"fan of 31", fan(31), ""},
      {"fan of 41", fan(41),
       "update.tar.gz is not a safe update archive: member 'bin/d/l0' is a link that takes more than 40 links to resolve"},
      {"many steps", {TarMember::folder("bin/sub/"), TarMember::link_to("bin/l", long_target + "sub")},
       "update.tar.gz is not a safe update archive: its links take more than 64 steps to resolve"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / "update.tar.gz";
    testutil::write_tar_gz(path, c.members);
    EXPECT_EQ(scan_error(path), c.error) << c.what;
  }
}

// What an archive may unpack to, counted from its headers before anything is written: the sum of
// its members' sizes, its members (every folder unpacking would make among them, named or not),
// and the bytes its headers take besides.
TEST(ArchiveScan, BoundsWhatAnArchiveUnpacksTo) {
  EXPECT_EQ(ArchiveLimits::for_artifact(1000).max_unpacked, 20000u);
  EXPECT_EQ(ArchiveLimits::for_artifact(214748364).max_unpacked, 4294967280u);
  EXPECT_EQ(ArchiveLimits::for_artifact(214748365).max_unpacked, MAX_UNPACKED_BYTES);
  EXPECT_EQ(ArchiveLimits::for_artifact(1).max_members, 100000u);

  testutil::TempDir tmp;
  const std::string path = tmp / "update.tar.gz";
  const std::vector<TarMember> three = {TarMember::file("bin/a", std::string(600, 'a')),
                                        TarMember::file("bin/b", std::string(400, 'b')), TarMember::folder("bin/c/")};
  // Each member carries a 100 KB pax record that no size counts.
  std::string padded;
  for (int i = 0; i < 3; ++i) {
    const std::string record = testutil::pax_record("comment", std::string(100000, 'c'));
    padded += testutil::tar_header("PaxHeader/f", 'x', record.size()) + testutil::tar_body(record) +
              testutil::tar_header("bin/f" + std::to_string(i), '0', 0);
  }
  // One file eleven folders down: the folders come with it, though no member names them.
  const std::vector<TarMember> chain = {TarMember::file("bin/a/b/c/d/e/f/g/h/i/j/k", "")};
  const std::string too_large = "update.tar.gz unpacks to at least ";
  const struct {
    const char* what;
    std::string raw;                  // tar bytes written as they are, else `members`
    std::vector<TarMember> members;  // `three` when empty
    ArchiveLimits limits;
    std::string error;
  } cases[] = {
      {"exactly the limit (bin is a member too)", "", {}, {1000, 4}, ""},
      {"a byte over", "", {}, {999, 4}, too_large + "1000 bytes \xE2\x80\x94 refusing it (an update may unpack at most 999)"},
      {"a member over", "", {}, {1000, 3}, "update.tar.gz holds more than 3 members \xE2\x80\x94 refusing it"},
      {"a folder named after what lies in it counts once", "", {TarMember::file("bin/a", ""), TarMember::folder("bin/")},
       {1000, 2}, ""},
      {"folders no member names", "", chain, {1000, 12}, ""},
      {"one folder no member names too many", "", chain, {1000, 11},
       "update.tar.gz holds more than 11 members \xE2\x80\x94 refusing it"},
      {"headers within their allowance", padded, {}, {400000, 10}, ""},
      {"headers past their allowance", padded, {}, {1000, 10}, too_large},
  };
  for (const auto& c : cases) {
    if (c.raw.empty())
      testutil::write_tar_gz(path, c.members.empty() ? three : c.members);
    else
      testutil::write_gz(path, c.raw + testutil::tar_end());
    const std::string error = scan_error(path, c.limits);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    EXPECT_EQ(error.empty(), c.error.empty()) << c.what << ": " << error;
  }
}

// Headers written by hand, each refused for what it is: a link header with no target at all
// (libarchive gives none, not an empty one), and a sparse file whose map puts data past the size
// its header gives, refused by the check before anything is unpacked.
TEST(ArchiveScan, NamesWhatIsWrongWithHandWrittenHeaders) {
  testutil::TempDir tmp;
  const std::string path = tmp / "update.tar.gz";
  using testutil::pax_record;
  using testutil::tar_body;
  using testutil::tar_header;
  const std::string sparse = pax_record("GNU.sparse.major", "0") + pax_record("GNU.sparse.minor", "1") +
                             pax_record("GNU.sparse.size", "10") + pax_record("GNU.sparse.numblocks", "1") +
                             pax_record("GNU.sparse.map", "100,5") + pax_record("GNU.sparse.name", "bin/sparse");
  const std::string member = "update.tar.gz is not a safe update archive: member ";
  const struct {
    const char* what;
    std::string blocks;  // after the folder bin/
    std::string error;
  } cases[] = {
      {"a link to nothing", tar_header("bin/nowhere", '2', 0, ""), member + "'bin/nowhere' is a link with an empty target"},
      {"a sparse map past the file's end",
       tar_header("PaxHeaders/sparse", 'x', sparse.size()) + tar_body(sparse) +
           tar_header("bin/GNUSparseFile.0/sparse", '0', 5) + tar_body("hello"),
       member + "'bin/sparse' has a sparse map reaching past its size"},
  };
  for (const auto& c : cases) {
    testutil::write_gz(path, tar_header("bin/", '5', 0, "", 0755) + c.blocks + testutil::tar_end());
    EXPECT_EQ(scan_error(path), c.error) << c.what;
  }
}

// The members land in the folder as they were checked: files with their bits less the creation
// mask, folders with theirs once everything is in (but always open to their owner, or the next
// update could not remove them), links as written, hard links sharing their file, owners not
// taken from the archive.
TEST(UnpackChecked, WritesExactlyTheCheckedMembers) {
  testutil::TempDir tmp;
  const std::string path = tmp / "update.tar.gz";
  testutil::write_tar_gz(path, {TarMember::folder("./"), TarMember::folder("bin/", 0755),
                                TarMember::file("bin/Korrin", "#!/bin/sh\n", 0775), TarMember::file("bin/lib/x.so.1", "so", 0444),
                                TarMember::folder("bin/lib/", 0555), TarMember::link_to("bin/lib/x.so", "x.so.1"),
                                TarMember::hard_link_to("bin/again", "bin/Korrin"), TarMember::file("bin/empty", ""),
                                TarMember::folder("bin/shut/", 0000), TarMember::folder("bin/shut/inner/", 0000)});
  const fsutil::Fd fd = open_archive(path);
  const CheckedArchive checked = check_archive(fd.get(), "update.tar.gz", {});
  EXPECT_EQ(checked.members.size(), 10u);
  EXPECT_EQ(checked.unpacked_bytes, 12u);
  const std::string out = tmp / "out";
  fsutil::make_dirs(out, 0700);
  const mode_t mask = ::umask(027);
  unpack_checked(fd.get(), "update.tar.gz", checked, out);
  ::umask(mask);

  EXPECT_EQ(testutil::read_file(out + "/bin/Korrin"), "#!/bin/sh\n");
  EXPECT_EQ(testutil::file_mode(out + "/bin/Korrin"), 0750u);
  EXPECT_EQ(testutil::file_mode(out + "/bin/lib"), 0750u);
  EXPECT_EQ(testutil::file_mode(out + "/bin/shut"), 0700u);
  EXPECT_EQ(testutil::file_mode(out + "/bin/shut/inner"), 0700u);
  EXPECT_EQ(testutil::file_mode(out + "/bin/lib/x.so.1"), 0440u);
  EXPECT_EQ(testutil::read_file(out + "/bin/lib/x.so.1"), "so");
  EXPECT_EQ(fsutil::real_path(out + "/bin/lib/x.so"), fsutil::real_path(out + "/bin/lib/x.so.1"));
  struct stat korrin {}, again {}, lib {};
  ASSERT_EQ(::stat((out + "/bin/Korrin").c_str(), &korrin), 0);
  ASSERT_EQ(::stat((out + "/bin/again").c_str(), &again), 0);
  EXPECT_EQ(korrin.st_ino, again.st_ino);
  EXPECT_EQ(korrin.st_uid, ::geteuid());
  EXPECT_EQ(testutil::read_file(out + "/bin/empty"), "");
  ASSERT_EQ(::stat((out + "/bin/lib").c_str(), &lib), 0);
  EXPECT_EQ(lib.st_mtime, 1700000000);
  fsutil::remove_tree(out);
}

// The second reading is held to the first: an archive whose bytes changed between the check and
// the unpacking (another link target, a member more or fewer, or another program's bytes under the
// same headers, as when the file is rewritten in place) stops the unpacking.
TEST(UnpackChecked, StopsWhereTheArchiveDiffersFromItsCheck) {
  testutil::TempDir tmp;
  const std::vector<TarMember> checked_members = {TarMember::file("bin/Korrin", "k"), TarMember::link_to("bin/l", "Korrin")};
  const std::string checked_path = tmp / "checked.tar.gz";
  testutil::write_tar_gz(checked_path, checked_members);
  const CheckedArchive checked = check_archive(open_archive(checked_path).get(), "update.tar.gz", {});
  const struct {
    const char* what;
    std::vector<TarMember> members;
    const char* unwritten;  // the member that differs; nullptr when only the whole file's hash tells
  } cases[] = {
      {"another target", {TarMember::file("bin/Korrin", "k"), TarMember::link_to("bin/l", "../../etc")}, "bin/l"},
      {"a member more",
       {TarMember::file("bin/Korrin", "k"), TarMember::link_to("bin/l", "Korrin"), TarMember::file("bin/x", "")}, "bin/x"},
      {"a member fewer", {TarMember::file("bin/Korrin", "k")}, "bin/l"},
      {"a larger file", {TarMember::file("bin/Korrin", "kk"), TarMember::link_to("bin/l", "Korrin")}, "bin/Korrin"},
      {"the same headers, other bytes", {TarMember::file("bin/Korrin", "e"), TarMember::link_to("bin/l", "Korrin")},
       nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / "changed.tar.gz";
    testutil::write_tar_gz(path, c.members);
    const std::string out = tmp / "out";
    fsutil::make_dirs(out, 0700);
    std::string error;
    try {
      unpack_checked(open_archive(path).get(), "update.tar.gz", checked, out);
    } catch (const UpdateError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "update.tar.gz changed while it was being unpacked \xE2\x80\x94 refusing it") << c.what;
    if (c.unwritten) EXPECT_FALSE(testutil::exists(out + "/" + c.unwritten)) << c.what;
    fsutil::remove_tree(out);
  }
}

// A reading asked to stop reads no further block: the check and the unpacking give up with the
// update's stop, and nothing more is written.
TEST(UnpackChecked, AStoppedReadingGivesUp) {
  testutil::TempDir tmp;
  const std::string path = tmp / "update.tar.gz";
  testutil::write_tar_gz(path, {TarMember::file("bin/Korrin", "k"), TarMember::file("bin/VERSION", "2")});
  const fsutil::Fd fd = open_archive(path);
  CancelFlag stop;
  const CheckedArchive checked = check_archive(fd.get(), "update.tar.gz", {}, &stop);
  stop.set();
  const std::string out = tmp / "out";
  fsutil::make_dirs(out, 0700);
  const std::string stopped = "update.tar.gz was not installed: the update was stopped";
  for (const bool unpacking : {false, true}) {
    std::string error;
    try {
      if (unpacking)
        unpack_checked(fd.get(), "update.tar.gz", checked, out, &stop);
      else
        check_archive(fd.get(), "update.tar.gz", {}, &stop);
    } catch (const UpdateError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, stopped) << (unpacking ? "unpacking" : "check");
  }
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
}  // namespace core::updater
