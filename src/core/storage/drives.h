// External drives: which mounted partitions count as external drives, their usage as the page
// shows it, and the roots every path from the page must lie under (see path_gate.h). The script
// bridge detects afresh for every call. Nothing here keeps state, so every function may run on
// any number of bridge threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/disk_stats.h"

namespace core::storage::drives {

using json = nlohmann::ordered_json;

enum class Os { macos, windows, gnu_linux, other };

// The system this build runs on.
Os current_os();

// ---- detection ----------------------------------------------------------------------------

// One DriveRecord {path, name, device, total, used, free, percent} per external partition whose
// usage could be read, in mount-table order. A failure of the partition listing itself throws.
std::vector<json> get_drives();

// The `path` of every record of a fresh detection, in the same order. Throws as get_drives.
std::vector<std::string> external_roots();

// Detection over given statistics, for a given system; `is_external_mac` is asked only for
// macOS partitions under "/Volumes/".
std::vector<json> get_drives_with(disk_stats::DiskStats& stats, Os os,
                                  const std::function<bool(const std::string&)>& is_external_mac);

// The Windows rule: options name no CD-ROM, remote or RAM disk, and the device's letter is not the
// system drive's (first letter of SystemDrive, "C:" when unset). Reads SystemDrive on every call.
bool is_external_windows(const disk_stats::Partition& p);

// The drive's display name: the mount point without trailing "/", its last "/"-piece, else the
// device text.
std::string drive_name(const std::string& mountpoint, const std::string& device);

// True when `diskutil info <device>` calls the disk external. Every failure (no such command,
// non-zero status, more than `timeout_ms`, output that is not UTF-8) counts as not external.
bool is_external_mac(const std::string& device, int timeout_ms = 5000);

// The deciding rule over a captured disk report: the first line naming "Device Location" or
// "Removable Media" decides.
bool mac_report_says_external(std::string_view report);

}  // namespace core::storage::drives
