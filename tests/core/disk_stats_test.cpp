/*
 * Feeds fixed kernel-style tables to the mount parsers and fixed block counts to the usage
 * arithmetic, so exact results can be expected. The file system types found in the first table are
 * the filter for the second. Two checks ask the live system instead.
 */
#include "core/disk_stats.h"

#include <gtest/gtest.h>

namespace core::disk_stats {
namespace {

TEST(MountTable, DecodesEscapesAndKeepsPhysicalDevicesInOrder) {
  const std::string filesystems = "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tproc\n";
  const auto physical = physical_filesystems(filesystems);
  EXPECT_EQ(physical, (std::set<std::string>{"ext4", "vfat"}));

  const std::string mounts =
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "tmpfs /media tmpfs rw 0 0\n"
      "/dev/sdb1 /media/user/My\\040Drive vfat rw,uid=1000 0 0\n"
      "none /mnt/x ext4 rw 0 0\n"
      "/dev/loop3 /mnt/back\\134slash\\011tab ext4 ro 0 0\n";
  // Without the flag, sysfs and tmpfs fall out by type; "none" falls out although its type is
  // ext4, so the type alone does not decide.
  const auto parts = parse_mounts(mounts, physical, false);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].mountpoint, "/");
  EXPECT_EQ(parts[1].device, "/dev/sdb1");
  EXPECT_EQ(parts[1].mountpoint, "/media/user/My Drive");
  EXPECT_EQ(parts[1].fstype, "vfat");
  EXPECT_EQ(parts[1].opts, "rw,uid=1000");
  EXPECT_EQ(parts[2].mountpoint, "/mnt/back\\slash\ttab");
  EXPECT_EQ(parts[2].opts, "ro");

  EXPECT_EQ(parse_mounts(mounts, physical, true).size(), 6u);
  EXPECT_EQ(decode_mount_field("a\\04b\\"), "a\\04b\\");  // incomplete escapes stay as written
}

TEST(MountTable, RealTableListsTheRootFileSystem) {
  bool root = false;
  for (const auto& p : system_disk_stats().disk_partitions(true)) root = root || p.mountpoint == "/";
  EXPECT_TRUE(root);
}

TEST(DiskUsage, ReservedBlocksCountAsUsedButNotAsFree) {
  // 1000 blocks, 300 free of which 250 free to users: used 700, free 250, 700/950 = 73.68..%.
  const DiskUsage u = usage_from_blocks(4096, 1000, 300, 250);
  EXPECT_EQ(u.total, 4096000u);
  EXPECT_EQ(u.used, 700u * 4096);
  EXPECT_EQ(u.free, 250u * 4096);
  // The divisor is used plus free, 700 + 250, which leaves out the 50 reserved blocks; 73.68 is
  // rounded to one decimal.
  EXPECT_DOUBLE_EQ(u.percent, 73.7);
  // No blocks at all would mean dividing zero by zero.
  EXPECT_DOUBLE_EQ(usage_from_blocks(4096, 0, 0, 0).percent, 0.0);
  EXPECT_THROW(system_disk_stats().disk_usage("/no/such/folder/anywhere"), std::exception);
}

}  // namespace
}  // namespace core::disk_stats
