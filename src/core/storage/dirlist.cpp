#include "core/storage/dirlist.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace core::storage::detail {

std::optional<std::vector<Entry>> list_dir(const std::string& path, bool follow_links) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) break;
    std::string name = d->d_name;
    if (name == "." || name == ".." || !text::is_valid_utf8(name)) continue;
    Entry e{std::move(name)};
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    e.is_dir = type == DT_DIR;
    e.is_link = type == DT_LNK;
    if (e.is_link && follow_links) {
      struct stat st {};
      e.link_to_dir = ::fstatat(fd, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::nullopt;
  return out;
}

}  // namespace core::storage::detail

#include <algorithm>

#include "core/storage/drives.h"

namespace core::storage::detail {

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void walk(const std::string& start, const std::vector<std::string>& roots,
          const std::function<void(const std::string& folder, const Entry& file)>& on_file) {
  // An explicit stack so a deep tree on a drive cannot exhaust the thread's stack.
  std::vector<std::string> pending{start};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto entries = list_dir(folder);
    if (!entries) continue;
    std::vector<const Entry*> files;
    std::vector<std::string> subfolders;
    for (const auto& e : *entries) {
      if (!e.is_dir) {
        files.push_back(&e);
        continue;
      }
      if (hidden(e.name)) continue;
      if (drives::safe_external_path(join(folder, e.name), roots)) subfolders.push_back(e.name);
    }
    std::sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    for (const Entry* f : files) on_file(folder, *f);
    std::sort(subfolders.begin(), subfolders.end());
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(join(folder, *it));
  }
}

}  // namespace core::storage::detail
