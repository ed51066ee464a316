// Read-only browsing of a drive for the page's file tree, and the dashcam-layout gate. The script
// bridge calls these with the page's path and the roots of the moment; every path passes the path
// gate first and the listings use the real form it returns. A listing that fails is empty rather
// than a failed call, so a browsing failure never breaks the page's tree. Stateless: any number
// of bridge threads may call at once.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::storage::browse {

using json = nlohmann::ordered_json;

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

}  // namespace core::storage::browse
