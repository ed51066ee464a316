// Folder listing and the drive walk shared by browsing, the footage scan and the old-clip
// listing. One getdents pass per folder, entry kinds taken from the listing itself, and every
// step below the walk's start made through folder descriptors opened without following links.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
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

// A file met by the walk, with its folder open.
class WalkFile {
 public:
  WalkFile(const std::string& folder, const Entry& entry, int dirfd) : folder(folder), entry(entry), dirfd_(dirfd) {}
  const std::string& folder;  // real path of the folder the walk is in
  const Entry& entry;
  std::string path() const;
  // The file's status when it is a regular file and no link, which is exactly when the path gate
  // with the regular-file option accepts it below an accepted folder; nullopt otherwise.
  std::optional<struct stat> regular_status() const;

 private:
  int dirfd_;
};

// The drive walk below `start`: nothing when the path gate refuses `start` under `roots`;
// otherwise depth-first from its real form, at each folder first its files handed to `on_file`
// in code-point order of their names, then its subfolders in the same order. Only subfolders
// that are folders themselves (no links) and not hidden are entered: below an accepted folder
// these are exactly the ones the path gate accepts. A folder that cannot be listed contributes
// nothing. Hidden files are handed on too: what a file needs to be taken is each caller's rule.
void walk(const std::string& start, const std::vector<std::string>& roots,
          const std::function<void(const WalkFile& file)>& on_file);

}  // namespace core::storage::detail
