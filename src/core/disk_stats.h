// The mounted partitions and the disk usage of a mount point: what drive detection reads. Behind
// an interface so detection can be tested on captured listings and made-up failures; the Linux
// implementation reads the kernel's mount table and statvfs.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core::disk_stats {

// One mounted partition as the mount table names it (escapes already decoded).
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

// Usage of one mounted file system. `free` is what an unprivileged user may still use; `used`
// excludes the blocks held back for the superuser, so `percent` is used / (used + free).
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double percent = 0.0;
};

class DiskStats {
 public:
  virtual ~DiskStats() = default;
  // The mounted partitions in mount-table order; with `all` false only those on a physical
  // device. Throws core::OSError when the mount table cannot be read.
  virtual std::vector<Partition> disk_partitions(bool all) = 0;
  // Usage of the file system mounted at `mountpoint`. Throws core::OSError when it cannot be read.
  virtual DiskUsage disk_usage(const std::string& mountpoint) = 0;
};

// The implementation for the running system (Linux: /proc). Safe from any thread.
DiskStats& system_disk_stats();

// ---- pieces of the Linux implementation, pure so they can be tested on captured text ----------

// A mount-table field with its octal escapes (\040 blank, \011 tab, \012 newline, \134 backslash)
// turned back into bytes.
std::string decode_mount_field(std::string_view field);

// The file-system types of /proc/filesystems that need a device (lines without "nodev").
std::set<std::string> physical_filesystems(std::string_view proc_filesystems);

// Partitions of a /proc/self/mounts text. With `all` false, entries without a device ("none" or
// empty) or whose type is not in `physical` are left out.
std::vector<Partition> parse_mounts(std::string_view mounts, const std::set<std::string>& physical,
                                    bool all);

// Usage from statvfs numbers: sizes in bytes of a fragment, blocks, free blocks, blocks free to
// unprivileged users. Percent rounded to one decimal place.
DiskUsage usage_from_blocks(std::uint64_t frsize, std::uint64_t blocks, std::uint64_t bfree,
                            std::uint64_t bavail);

}  // namespace core::disk_stats
