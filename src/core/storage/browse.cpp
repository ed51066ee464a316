/*
 * Turns directory entries into the JSON items of a file tree and tests a drive for a folder pair
 * nested two levels deep. The real path that safe_external_path returns is what gets listed, and a
 * refusal ends as an empty list, false or "unreadable". list_files reads one level through
 * list_dir, while list_all_files leaves the recursion to detail::walk. Both build their results
 * with file_item, so the items have one shape.
 */
#include "core/storage/browse.h"

#include <algorithm>
#include <map>

#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/storage/dirlist.h"
#include "core/storage/path_gate.h"
#include "core/text.h"

namespace core::storage::browse {
namespace {

using detail::Entry;
using detail::hidden;
using fsutil::join;
using path_gate::safe_external_path;
using detail::list_dir;

// Both names are compared with lower_full output, so they must stay lower case to match at all.
constexpr const char* kTeslaFolderName = "teslacam";
constexpr const char* kRecentFolderName = "recentclips";

json structure(bool ok, const char* reason) {
  json out;
  out["ok"] = ok;
  out["reason"] = reason ? json(reason) : json(nullptr);
  return out;
}

}  // namespace

std::string type_text(const std::string& name, bool is_dir) {
  if (is_dir) return "Folder";
  const size_t dot = name.rfind('.');
  // "clip.tar.gz" gives "GZ File"; ".profile" (dot at 0) and "clip." (nothing after the dot) give
  // plain "File".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "File";
  return text::upper_full(name.substr(dot + 1)) + " File";
}

json file_item(const std::string& name, const std::string& path, const struct stat& st, bool is_dir) {
  json item;
  item["name"] = name;
  item["path"] = path;
  item["is_dir"] = is_dir;
  item["size"] = is_dir ? std::string() : numfmt::fmt_size(static_cast<double>(st.st_size));
  item["size_bytes"] = is_dir ? std::int64_t{0} : static_cast<std::int64_t>(st.st_size);
  item["type"] = type_text(name, is_dir);
  // A time that cannot be converted is formatted from a default LocalTime, so the key is present
  // either way.
  item["modified"] = text::format_time(text::local_time(st.st_mtim.tv_sec).value_or(text::LocalTime{}),
                                       "%Y-%m-%d  %H:%M");
  return item;
}

std::vector<json> list_files(std::string_view path, const std::vector<std::string>& roots) {
  const auto real = safe_external_path(path, roots);
  if (!real) return {};
  auto entries = list_dir(*real);
  if (!entries) return {};
  struct Keyed {
    // Points into `entries`, which must stay alive and unchanged while `sorted` is in use.
    const Entry* entry;
    std::string key;
  };
  std::vector<Keyed> sorted;
  for (const auto& e : *entries) sorted.push_back({&e, text::lower_full(e.name)});
  // Stable, so names differing only in case, such as "A.mp4" and "a.mp4", keep their listing
  // order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry->is_dir != b.entry->is_dir) return a.entry->is_dir;
    return a.key < b.key;
  });
  std::vector<json> items;
  for (const auto& k : sorted) {
    const std::string& name = k.entry->name;
    if (hidden(name)) continue;
    const std::string entry_path = join(*real, name);
    // One status read serves the link test and the item.
    struct stat st {};
    // An entry that vanished since the listing fails here and is left out, without losing the
    // rest.
    if (::lstat(entry_path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    items.push_back(file_item(name, entry_path, st, S_ISDIR(st.st_mode)));
  }
  return items;
}

std::vector<json> list_all_files(std::string_view path, const std::vector<std::string>& roots) {
  const auto real = safe_external_path(path, roots);
  if (!real) return {};
  std::vector<json> items;
  detail::walk(*real, roots, [&](const detail::WalkFile& file) {
    if (hidden(file.entry.name)) return;
    const auto st = file.regular_status();
    if (!st) return;
    items.push_back(file_item(file.entry.name, file.path(), *st, false));
  });
  return items;
}

bool is_drive_readable(std::string_view path, const std::vector<std::string>& roots) {
  const auto real = safe_external_path(path, roots);
  return real && list_dir(*real).has_value();
}

json check_tesla_structure(std::string_view path, const std::vector<std::string>& roots) {
  const auto real = safe_external_path(path, roots);
  if (!real) return structure(false, "unreadable");
  auto top = list_dir(*real);
  if (!top) return structure(false, "unreadable");
  std::map<std::string, const Entry*> by_lower;
  // With a folder "TeslaCam" and a later-listed file "teslacam", the file takes the key and the
  // answer is "no_teslacam".
  for (const auto& e : *top) by_lower[text::lower_full(e.name)] = &e;  // the last listed wins
  const auto tesla = by_lower.find(kTeslaFolderName);
  if (tesla == by_lower.end() || !tesla->second->is_dir) return structure(false, "no_teslacam");
  // Joins the name as listed, because the lower-case key may not exist on a case-sensitive file
  // system.
  auto inner = list_dir(join(*real, tesla->second->name));
  if (!inner) return structure(false, "unreadable");
  // Here one matching folder is enough; a file of the same lower-cased name does not hide it.
  for (const auto& e : *inner)
    if (e.is_dir && text::lower_full(e.name) == kRecentFolderName) return structure(true, nullptr);
  return structure(false, "no_recentclips");
}

}  // namespace core::storage::browse
