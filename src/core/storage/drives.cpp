/*
 * Picks the external drives out of the mounted partitions and describes them as JSON records.
 * get_drives hands the live statistics, the build's system and the diskutil check to
 * get_drives_with, which puts a partition through is_external, then a UTF-8 check, then the usage
 * reading. external_roots repeats that whole detection and keeps the paths. macOS judges by mount
 * point and diskutil report, Windows by mount options and drive letter, Linux by mount point
 * alone.
 */
#include "core/storage/drives.h"

#include <cstdlib>

#include "core/child_process.h"
#include "core/numfmt.h"
#include "core/text.h"

namespace core::storage::drives {
namespace {

// substr clamps its count, so a text shorter than the prefix compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_external(const disk_stats::Partition& p, Os os,
                 const std::function<bool(const std::string&)>& is_external_mac) {
  switch (os) {
    case Os::macos:
      // The cheap mount point test comes first because the device question can start a process and
      // wait for it.
      return starts_with(p.mountpoint, "/Volumes/") && is_external_mac(p.device);
    case Os::windows:
      return is_external_windows(p);
    case Os::gnu_linux:
      return starts_with(p.mountpoint, "/media/") || starts_with(p.mountpoint, "/mnt/");
    case Os::other:
      return false;
  }
  return false;
}

json drive_record(const disk_stats::Partition& p, const disk_stats::DiskUsage& u) {
  json rec;
  rec["path"] = p.mountpoint;
  rec["name"] = drive_name(p.mountpoint, p.device);
  rec["device"] = p.device;
  rec["total"] = numfmt::fmt_size(static_cast<double>(u.total));
  rec["used"] = numfmt::fmt_size(static_cast<double>(u.used));
  rec["free"] = numfmt::fmt_size(static_cast<double>(u.free));
  rec["percent"] = numfmt::round_to(u.percent, 1);
  return rec;
}

}  // namespace

Os current_os() {
#if defined(__APPLE__)
  return Os::macos;
#elif defined(_WIN32)
  return Os::windows;
#elif defined(__linux__)
  return Os::gnu_linux;
#else
  return Os::other;
#endif
}

std::string drive_name(const std::string& mountpoint, const std::string& device) {
  std::string_view s = mountpoint;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A Windows mount point such as "E:\" has no "/" and is kept whole.
  const size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // "/Volumes/CAR/" gives "CAR"; "/" is stripped to nothing and gives the device.
  return last.empty() ? device : std::string(last);
}

bool is_external_windows(const disk_stats::Partition& p) {
  const std::string opts = text::ascii_lower(p.opts);
  for (const char* bad : {"cdrom", "remote", "ramdisk"})
    if (opts.find(bad) != std::string::npos) return false;
  const char* env = std::getenv("SystemDrive");
  const std::string system_drive = env && *env ? env : "C:";
  // Without this check an empty device would differ from the system letter and count as external.
  if (p.device.empty()) return false;
  return text::ascii_lower(p.device.substr(0, 1)) != text::ascii_lower(system_drive.substr(0, 1));
}

bool mac_report_says_external(std::string_view report) {
  static constexpr std::string_view kLocation = "Device Location", kRemovable = "Removable Media";
  size_t pos = 0;
  // After the last line `pos` becomes size + 1, which ends the loop; "\r\n" merely adds an empty
  // line that matches no label.
  while (pos <= report.size()) {
    size_t end = report.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = report.size();
    const std::string_view line = report.substr(pos, end - pos);
    pos = end + 1;
    if (line.find(kLocation) != std::string_view::npos) return line.find("External") != std::string_view::npos;
    const size_t r = line.find(kRemovable);
    if (r != std::string_view::npos) {
      // The label itself contains "Removable", so only the text after it is searched; otherwise
      // "Removable Media: Fixed" would count as external.
      const std::string_view rest = line.substr(r + kRemovable.size());
      return rest.find("Removable") != std::string_view::npos || rest.find("Yes") != std::string_view::npos;
    }
  }
  return false;
}

bool is_external_mac(const std::string& device, int timeout_ms) {
  const auto out = child_process::capture_output({"diskutil", "info", device}, timeout_ms);
  if (!out || !text::is_valid_utf8(*out)) return false;
  return mac_report_says_external(*out);
}

std::vector<json> get_drives_with(disk_stats::DiskStats& stats, Os os,
                                  const std::function<bool(const std::string&)>& is_external_mac) {
  std::vector<json> drives;
  for (const auto& p : stats.disk_partitions(false)) {
    if (!is_external(p, os, is_external_mac)) continue;
    // A mount point or device that is not UTF-8 cannot reach the page as text.
    if (!text::is_valid_utf8(p.mountpoint) || !text::is_valid_utf8(p.device)) continue;
    try {
      drives.push_back(drive_record(p, stats.disk_usage(p.mountpoint)));
    } catch (const std::exception&) {
      // One unreadable drive must not hide the others.
    }
  }
  return drives;
}

std::vector<json> get_drives() {
  // The lambda supplies the default timeout, since a one-argument std::function cannot hold the
  // two-parameter function directly.
  return get_drives_with(disk_stats::system_disk_stats(), current_os(),
                         [](const std::string& device) { return is_external_mac(device); });
}

std::vector<std::string> external_roots() {
  std::vector<std::string> roots;
  for (const auto& rec : get_drives()) roots.push_back(rec["path"].get<std::string>());
  return roots;
}

}  // namespace core::storage::drives
