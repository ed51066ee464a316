#include "core/storage/dirlist.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/storage/drives.h"
#include "core/text.h"

namespace core::storage::detail {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists the open folder `fd` (which stays open). nullopt on a read error.
std::optional<std::vector<Entry>> list_fd(int fd, bool follow_links) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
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

// One folder on the walk's path: its descriptor, its real path, and the subfolders still to visit.
struct Frame {
  int fd;
  std::string path;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

}  // namespace

std::optional<std::vector<Entry>> list_dir(const std::string& path, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = list_fd(fd, follow_links);
  ::close(fd);
  return out;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<struct stat> WalkFile::regular_status() const {
  struct stat st {};
  if (::fstatat(dirfd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st;
}

void walk(const std::string& start, const std::vector<std::string>& roots,
          const std::function<void(const WalkFile& file)>& on_file) {
  const auto real = drives::safe_external_path(start, roots);
  if (!real) return;
  // Descriptors stay open only along the current branch, so a wide tree holds few of them; an
  // explicit stack so a deep tree cannot exhaust the thread's stack.
  std::vector<Frame> stack;
  struct CloseAll {
    std::vector<Frame>& frames;
    ~CloseAll() {
      for (const auto& f : frames) ::close(f.fd);
    }
  } close_all{stack};
  auto enter = [&](int fd, std::string path) {
    auto entries = list_fd(fd, false);
    if (!entries) {
      ::close(fd);
      return;
    }
    std::vector<const Entry*> files;
    std::vector<std::string> subfolders;
    for (const auto& e : *entries) {
      if (!e.is_dir)
        files.push_back(&e);
      else if (!hidden(e.name))
        subfolders.push_back(e.name);
    }
    std::sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    std::sort(subfolders.begin(), subfolders.end());
    stack.push_back(Frame{fd, std::move(path), std::move(subfolders)});
    const std::string& folder = stack.back().path;
    for (const Entry* f : files) on_file(WalkFile(folder, *f, fd));
  };
  const int fd = ::open(real->c_str(), kDirFlags);
  if (fd < 0) return;
  enter(fd, *real);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.subfolders.size()) {
      const int done = top.fd;
      stack.pop_back();
      ::close(done);
      continue;
    }
    std::string path = join(top.path, top.subfolders[top.next]);
    const int child = ::openat(top.fd, top.subfolders[top.next].c_str(), kDirFlags);
    ++top.next;
    if (child >= 0) enter(child, std::move(path));
  }
}

}  // namespace core::storage::detail
