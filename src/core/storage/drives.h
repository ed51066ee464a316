// External drives: which mounted drives count as external, the display text of sizes, the one
// gate every path from the page passes before the storage code touches it, and the read-only
// browsing of a drive. The script bridge calls these with the roots of the moment. Nothing here
// keeps state, so every function may run on any number of bridge threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sysstats.h"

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

// A byte count as display text: one decimal, a blank, the unit ("B" .. "PB", steps of 1024).
std::string fmt_size(double size);

// Detection over given statistics, for a given system; `is_external_mac` is asked only for
// macOS partitions under "/Volumes/".
std::vector<json> get_drives_with(sysstats::SystemStats& stats, Os os,
                                  const std::function<bool(const std::string&)>& is_external_mac);

// The Windows rule: options name no CD-ROM, remote or RAM disk, and the device's letter is not the
// system drive's (first letter of SystemDrive, "C:" when unset). Reads SystemDrive on every call.
bool is_external_windows(const sysstats::Partition& p);

// The drive's display name: the mount point without trailing "/", its last "/"-piece, else the
// device text.
std::string drive_name(const std::string& mountpoint, const std::string& device);

// True when `diskutil info <device>` calls the disk external. Every failure (no such command,
// non-zero status, more than `timeout_ms`, output that is not UTF-8) counts as not external.
bool is_external_mac(const std::string& device, int timeout_ms = 5000);

// The deciding rule over a captured disk report: the first line naming "Device Location" or
// "Removable Media" decides.
bool mac_report_says_external(std::string_view report);

// ---- path safety --------------------------------------------------------------------------

// What the path gate accepted: the path's real form and the real form of the root that took it.
struct SafePath {
  std::string real;
  std::string root_real;
};

// The real form of `path` when it exists, lies inside one of `roots` both as resolved and as
// written, and no component below that root is a link or cannot be read; with `regular_file`
// also only a regular file. nullopt otherwise (a NUL in the path included). Never throws on a
// file-system refusal.
std::optional<std::string> safe_external_path(std::string_view path,
                                              const std::vector<std::string>& roots,
                                              bool regular_file = false);

// As safe_external_path, also naming the accepting root.
std::optional<SafePath> check_external_path(std::string_view path,
                                            const std::vector<std::string>& roots,
                                            bool regular_file = false);

// True for a path whose status (links not followed) cannot be read, or that is a symbolic link.
bool is_link_like(const std::string& path);

// The path made absolute against the current folder, repeated "/", trailing "/" and "."
// dropped, ".." kept, without touching the file system. "" when the path is relative and the
// current folder cannot be found.
std::string written_form(std::string_view path);

// ---- browsing (browse.cpp) ----------------------------------------------------------------

// FileItem {name, path, is_dir, size, size_bytes, type, modified} from a status record.
json file_item(const std::string& name, const std::string& path, const struct stat& st, bool is_dir);

// The visible, non-link entries of one folder, folders first, then by lower-cased name. Empty
// when the path is refused or cannot be listed.
std::vector<json> list_files(std::string_view path, const std::vector<std::string>& roots);

// Every visible regular file below the folder, depth-first, each folder's files before its
// subfolders, both in code-point order. Empty when the path is refused.
std::vector<json> list_all_files(std::string_view path, const std::vector<std::string>& roots);

// True when the path is accepted and its folder can be listed.
bool is_drive_readable(std::string_view path, const std::vector<std::string>& roots);

// StructureCheck {ok, reason}: reason "unreadable", "no_teslacam", "no_recentclips" or null.
json check_tesla_structure(std::string_view path, const std::vector<std::string>& roots);

// The type text of a name: "Folder", "<EXT> File" or "File".
std::string type_text(const std::string& name, bool is_dir);

}  // namespace core::storage::drives
