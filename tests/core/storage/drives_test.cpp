/*
 * Checks how mounted partitions become the list of external drives: the name, the rule each system
 * uses to tell an external drive, and the JSON built for it. The rules are tried on their own
 * first, with a fake diskutil script standing in for the macOS command. FakeStats then feeds
 * made-up partitions to get_drives_with, which takes the system to act as and the disk-report
 * callback as arguments, so each branch can be tested without that system. The last test mounts a
 * real loop drive in a mount namespace and goes through get_drives and external_roots.
 */
#include "core/storage/drives.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "core/errors.h"
#include "core/numfmt.h"
#include "support/mount_ns.h"
#include "support/test_util.h"

namespace core::storage::drives {
namespace {

// A trailing slash is ignored, so /media/user/CAM/ gives CAM. For / no piece is left and the
// device stands in.
TEST(DriveName, LastSlashPieceElseDevice) {
  struct Case {
    const char* mount;
    const char* device;
    const char* name;
  } cases[] = {
      {"/Volumes/TESLADRIVE", "/dev/disk4s1", "TESLADRIVE"},
      {"/media/user/CAM/", "/dev/sdb1", "CAM"},
      {"/", "/dev/sda1", "/dev/sda1"},
      {"E:\\", "E:\\", "E:\\"},
      {"/mnt/My Drive", "/dev/sdc1", "My Drive"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_name(c.mount, c.device), c.name) << c.mount;
}

// Order matters: in the third case Fixed is read first and settles the answer, so the External
// below it changes nothing. A USB protocol line decides nothing.
TEST(MacDiskReport, FirstDecidingLineWins) {
  struct Case {
    const char* report;
    bool external;
  } cases[] = {
      {"   Device Location:          External\n   Removable Media:          Fixed\n", true},
      {"   Device Location:          Internal\n   Removable Media:          Removable\n", false},
      {"   Removable Media:          Fixed\n   Device Location:          External\n", false},
      {"   Removable Media:          Yes\n", true},
      {"   Removable Media:          Removable\n", true},
      // Only the text after the label counts.
      {"   Removable Media:          No\n", false},
      {"   Device Identifier:        disk4s1\n   Protocol:                 USB\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_report_says_external(c.report), c.external) << c.report;
}

// A `diskutil` of our own first on the search path, so the child-process handling runs for real.
class FakeDiskutil : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    const std::string path = bin_ / "diskutil";
    testutil::write_file(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }
  testutil::TempDir bin_;
  // Must stay below bin_, since members are initialized in order of declaration and this one reads
  // bin_.path(). The system folders remain on the path for the commands that the scripts run, such
  // as sleep.
  testutil::ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
};

TEST_F(FakeDiskutil, RunsInfoOnTheDeviceAndReadsItsReport) {
  // Exits with 3 unless called as info /dev/disk4s1, so a true answer also proves the arguments.
  // The noise goes to stderr and must not spoil the report.
  install("[ \"$1\" = info ] && [ \"$2\" = /dev/disk4s1 ] || exit 3\n"
          "echo '   Device Location:          External'\necho noise >&2\n");
  EXPECT_TRUE(is_external_mac("/dev/disk4s1"));
  EXPECT_FALSE(is_external_mac("/dev/disk9"));  // non-zero status
}

TEST_F(FakeDiskutil, EveryFailureCountsAsNotExternal) {
  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. The Yes before
  // it must not be believed.
  install("printf '   Removable Media: Yes \\377\\n'\n");
  EXPECT_FALSE(is_external_mac("/dev/disk4s1")) << "output that is not UTF-8";
  // A report that takes too long: the child is killed and reaped before the answer comes back.
  const std::string pid_file = bin_ / "pid";
  // With exec, sleep takes over the shell's process and keeps the pid just written, so the file
  // names the very process that has to be killed.
  install("echo $$ > " + pid_file + "\nexec sleep 30\n");
  EXPECT_FALSE(is_external_mac("/dev/disk4s1", 300));
  const pid_t child = std::stoi(testutil::read_file(pid_file));
  // Signal 0 sends nothing and just tests whether the pid exists. A killed child that was not
  // waited for would still be found as a zombie, so ESRCH proves the reaping too.
  EXPECT_NE(::kill(child, 0), 0) << "the slow report is still running";
  EXPECT_EQ(errno, ESRCH);
  ::unlink((bin_ / "diskutil").c_str());
  // The script is deleted and the search path is cut down to its folder, so a real diskutil on the
  // host cannot be found either.
  testutil::ScopedEnv empty_path("PATH", bin_.path());
  EXPECT_FALSE(is_external_mac("/dev/disk4s1")) << "no such command";
}

TEST(WindowsRule, SkipsOpticalRemoteRamAndTheSystemDrive) {
  using P = disk_stats::Partition;
  {
    // With the variable unset, C: is taken as the system drive, in either letter case.
    testutil::ScopedEnv sd("SystemDrive", std::nullopt);
    EXPECT_FALSE(is_external_windows(P{"C:\\", "C:\\", "NTFS", "rw,fixed"}));
    EXPECT_FALSE(is_external_windows(P{"c:\\", "c:\\", "NTFS", "rw,fixed"}));
    EXPECT_TRUE(is_external_windows(P{"E:\\", "E:\\", "FAT32", "rw,removable"}));
    EXPECT_FALSE(is_external_windows(P{"D:\\", "D:\\", "CDFS", "ro,CDROM"}));
    EXPECT_FALSE(is_external_windows(P{"Z:\\", "Z:\\", "NTFS", "rw,Remote"}));
    EXPECT_FALSE(is_external_windows(P{"R:\\", "R:\\", "NTFS", "rw,ramdisk"}));
  }
  // Once the variable names e:, E: is refused despite being removable, and C: counts as external
  // even though it is a fixed disk.
  testutil::ScopedEnv sd("SystemDrive", "e:");
  EXPECT_FALSE(is_external_windows(P{"E:\\", "E:\\", "FAT32", "rw,removable"}));
  EXPECT_TRUE(is_external_windows(P{"C:\\", "C:\\", "NTFS", "rw,fixed"}));
}

// Returns preset partitions and notes each mount point whose usage is asked for, including those
// that fail. A mount point containing "broken" throws, like a drive with read errors. The usage
// fields are total, used, free and percent, in that order.
class FakeStats : public disk_stats::DiskStats {
 public:
  std::vector<disk_stats::Partition> parts;
  std::vector<std::string> usage_asked;
  std::vector<disk_stats::Partition> disk_partitions(bool all) override {
    EXPECT_FALSE(all);
    return parts;
  }
  disk_stats::DiskUsage disk_usage(const std::string& mp) override {
    usage_asked.push_back(mp);
    if (mp.find("broken") != std::string::npos) throw OSError(5, "I/O error");
    return {2048, 1024, 512, 66.66666};
  }
};

TEST(GetDrives, LinuxKeepsMediaAndMntInOrderAndSkipsFailures) {
  FakeStats stats;
  // Two of the six survive. The root is outside /media and /mnt, /mnt/broken throws when its usage
  // is read, the name with \xff is not UTF-8, and /mediafile merely begins with the same letters
  // as /media.
  stats.parts = {{"/dev/sda1", "/", "ext4", "rw"},
                 {"/dev/sdb1", "/media/u/CAM", "vfat", "rw"},
                 {"/dev/sdc1", "/mnt/broken", "ext4", "rw"},
                 {"/dev/sdd1", "/mnt/bad\xff", "ext4", "rw"},
                 {"/dev/sde1", "/mnt/", "ext4", "rw"},
                 {"/dev/sdf1", "/mediafile", "ext4", "rw"}};
  // Fails the test if it is called at all, since the disk report belongs to macOS.
  auto never = [](const std::string&) -> bool {
    ADD_FAILURE() << "disk report run off macOS";
    return false;
  };
  const auto drives = get_drives_with(stats, Os::gnu_linux, never);
  ASSERT_EQ(drives.size(), 2u);
  // The percentage is rounded to one decimal, 66.66666 to 66.7, and stays a number, while the
  // sizes become text.
  EXPECT_EQ(drives[0].dump(),
            R"({"path":"/media/u/CAM","name":"CAM","device":"/dev/sdb1","total":"2.0 KB","used":"1.0 KB",)"
            R"("free":"512.0 B","percent":66.7})");
  EXPECT_EQ(drives[1]["path"], "/mnt/");
  EXPECT_EQ(drives[1]["name"], "mnt");
  EXPECT_TRUE(get_drives_with(stats, Os::other, never).empty());
}

TEST(GetDrives, MacAsksTheDiskReportOnlyUnderVolumes) {
  FakeStats stats;
  stats.parts = {{"/dev/disk1s1", "/", "apfs", "rw"},
                 {"/dev/disk4s1", "/Volumes/TESLA", "msdos", "rw"},
                 {"/dev/disk5s1", "/Volumes/Backup", "apfs", "rw"},
                 {"/dev/disk6s1", "/private/var/vm", "apfs", "rw"}};
  std::vector<std::string> asked;
  const auto drives = get_drives_with(stats, Os::macos, [&](const std::string& dev) {
    asked.push_back(dev);
    return dev == "/dev/disk4s1";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/disk4s1", "/dev/disk5s1"}));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["name"], "TESLA");
  // Usage is read after the report has said external, so Backup, which was refused, is not asked
  // about.
  EXPECT_EQ(stats.usage_asked, (std::vector<std::string>{"/Volumes/TESLA"}));
}

TEST(GetDrives, WindowsReadsTheSystemDriveForEachPartition) {
  FakeStats stats;
  stats.parts = {{"C:\\", "C:\\", "NTFS", "rw,fixed"}, {"F:\\", "F:\\", "exFAT", "rw,removable"}};
  testutil::ScopedEnv sd("SystemDrive", "C:");
  // The callback would accept everything, yet C: is still dropped: the Windows rule decides here.
  const auto drives = get_drives_with(stats, Os::windows, [](const std::string&) { return true; });
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["name"], "F:\\");
}

TEST(GetDrives, FindsALoopMountedDriveWithItsUsage) {
  // Mounting needs a namespace of its own, so outside one the test is run again inside it and this
  // run ends here.
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::MountedDrive cam("TESLA CAM");
  if (!cam.ok()) return;
  const auto drives = get_drives();
  // Points into drives, which must stay alive and unchanged while it is used.
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& d : drives)
    if (d["path"] == "/media/TESLA CAM") found = &d;
  ASSERT_NE(found, nullptr) << "the mount point with a blank must come back decoded";
  EXPECT_EQ((*found)["name"], "TESLA CAM");
  // A result of 0 from rfind with start 0 means that the text begins with /dev/loop; the loop
  // number varies.
  EXPECT_EQ((*found)["device"].get<std::string>().rfind("/dev/loop", 0), 0u) << (*found)["device"];
  struct statvfs sv {};
  ASSERT_EQ(::statvfs("/media/TESLA CAM", &sv), 0);
  EXPECT_EQ((*found)["total"], numfmt::fmt_size(static_cast<double>(sv.f_blocks) * sv.f_frsize));
  // Free space is f_bavail, the blocks open to ordinary users, not f_bfree, which also counts the
  // reserved ones. Both counts are in units of f_frsize.
  EXPECT_EQ((*found)["free"], numfmt::fmt_size(static_cast<double>(sv.f_bavail) * sv.f_frsize));
  std::vector<std::string> keys;
  for (auto it = found->begin(); it != found->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "device", "total", "used", "free", "percent"}));

  const auto roots = external_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), "/media/TESLA CAM"), roots.end());
  for (const auto& r : roots) EXPECT_NE(r, "/media") << "the tmpfs is not a physical device";
}

}  // namespace
}  // namespace core::storage::drives
