// Folder listing shared by the drive walks: one getdents pass, entry kinds from the listing
// itself where the file system gives them, so a walk costs no status call per plain entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core::storage::detail {

struct Entry {
  std::string name;
  bool is_dir = false;       // a folder itself, links not followed
  bool is_link = false;      // a symbolic link
  bool link_to_dir = false;  // a symbolic link whose target is a folder (only with follow_links)
};

// The entries of the folder at `path` in the order the file system returns them, without "."
// and "..", and without names that are not UTF-8 (they cannot reach the page as text). With
// `follow_links` each link's target is looked at to fill `link_to_dir`. nullopt when the folder
// cannot be opened or read to the end.
std::optional<std::vector<Entry>> list_dir(const std::string& path, bool follow_links = false);

// True for a name that begins with ".".
inline bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

}  // namespace core::storage::detail

#include <functional>

namespace core::storage::detail {

// The drive walk below `start`: depth-first, no link followed, at each folder first its files
// handed to `on_file(folder, entry)` in code-point order of their names, then its subfolders in
// the same order, keeping only those whose name is not hidden and whose path the path gate
// accepts under `roots`. A folder that cannot be listed contributes nothing. Hidden files are
// handed on too: what a file needs to be taken is each caller's own rule.
void walk(const std::string& start, const std::vector<std::string>& roots,
          const std::function<void(const std::string& folder, const Entry& file)>& on_file);

// `folder` joined with `name` by one "/".
std::string join(const std::string& folder, const std::string& name);

}  // namespace core::storage::detail
