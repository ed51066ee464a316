/*
 * Lists mounted partitions from the kernel's text tables and works out disk usage from statvfs.
 * LinuxDiskStats does the system calls and file reads, then passes the raw text or numbers to free
 * functions that do the parsing and arithmetic without touching the system. For a filtered
 * listing, the types from /proc/filesystems are gathered first and then decide which lines of the
 * mount table are kept.
 */
#include "core/disk_stats.h"

#include <cerrno>
#include <charconv>
#include <sys/statvfs.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/text.h"

namespace core::disk_stats {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Runs of blanks and tabs count as one separator; blanks at the line's end leave an empty run,
  // which is not a field.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class LinuxDiskStats final : public DiskStats {
 public:
  std::vector<Partition> disk_partitions(bool all) override {
    // Stays empty when `all` is set, because parse_mounts() does not consult it then.
    std::set<std::string> physical;
    if (!all) {
      physical = physical_filesystems(fsutil::read_file("/proc/filesystems"));
      // ZFS datasets carry no block device of their own yet are disks all the same.
      physical.insert("zfs");
    }
    return parse_mounts(fsutil::read_file("/proc/self/mounts"), physical, all);
  }

  DiskUsage disk_usage(const std::string& mountpoint) override {
    struct statvfs st {};
    if (::statvfs(mountpoint.c_str(), &st) != 0)
      throw OSError::from_errno(errno, "cannot read disk usage of " + mountpoint);
    return usage_from_blocks(st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
  }
};

}  // namespace

DiskStats& system_disk_stats() {
  static LinuxDiskStats stats;
  return stats;
}

std::string decode_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow the backslash, otherwise it is copied as it stands. For \040
    // the value is 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out += static_cast<char>(v & 0xff);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::set<std::string> physical_filesystems(std::string_view proc_filesystems) {
  std::set<std::string> out;
  size_t pos = 0;
  // A last line without a line feed is still read; pos then moves past the size to end the loop.
  // The empty line after a final line feed has no fields and adds nothing.
  while (pos <= proc_filesystems.size()) {
    size_t nl = proc_filesystems.find('\n', pos);
    std::string_view line = proc_filesystems.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? proc_filesystems.size() + 1 : nl + 1;
    auto fields = split_fields(line);
    if (fields.size() == 1) out.emplace(fields[0]);  // "nodev <type>" has two fields
  }
  return out;
}

std::vector<Partition> parse_mounts(std::string_view mounts, const std::set<std::string>& physical,
                                    bool all) {
  std::vector<Partition> out;
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t nl = mounts.find('\n', pos);
    std::string_view line = mounts.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? mounts.size() : nl + 1;
    auto f = split_fields(line);
    if (f.size() < 4) continue;
    // Decoded only after the split: a mount point with a blank in its name arrives as \040, and
    // decoding it earlier would break it into two fields.
    Partition p{decode_mount_field(f[0]), decode_mount_field(f[1]), decode_mount_field(f[2]),
                decode_mount_field(f[3])};
    if (p.device == "none") p.device.clear();
    if (!all && (p.device.empty() || !physical.count(p.fstype))) continue;
    out.push_back(std::move(p));
  }
  return out;
}

DiskUsage usage_from_blocks(std::uint64_t frsize, std::uint64_t blocks, std::uint64_t bfree,
                            std::uint64_t bavail) {
  DiskUsage u;
  u.total = blocks * frsize;
  u.used = (blocks - bfree) * frsize;
  u.free = bavail * frsize;
  // Leaves out the superuser's reserve. With 1000 blocks, 300 free and 250 of them available to
  // users, used is 700 and the share is 700 / 950, so 73.7 percent, not 70. A file system that
  // reports no blocks gives 0 instead of a division by zero.
  const std::uint64_t user_total = u.used + u.free;
  u.percent = user_total == 0 ? 0.0
                              : numfmt::round_to(static_cast<double>(u.used) /
                                                        static_cast<double>(user_total) * 100.0, 1);
  return u;
}

}  // namespace core::disk_stats
