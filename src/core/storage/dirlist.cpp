/*
 * Reads folders through open descriptors, one at a time or as a whole tree. list_fd does the
 * reading for both list_dir and walk. In walk, `enter` lists a folder, pushes its frame and
 * reports its files; the loop then opens the next subfolder relative to the top frame's
 * descriptor. A WalkFile only borrows its folder, entry and descriptor, so it must not be kept
 * after the callback returns.
 */
#include "core/storage/dirlist.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/storage/path_gate.h"
#include "core/text.h"

namespace core::storage::detail {
namespace {

using fsutil::Fd;
using fsutil::join;

// O_NOFOLLOW and O_DIRECTORY make the open fail if a listed subfolder has since been replaced by a
// link or a file.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists the open folder `fd` (which stays open). nullopt on a read error.
std::optional<std::vector<Entry>> list_fd(int fd, bool follow_links) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate. The two
  // share one read position: after this call `fd` stands at the end of the folder.
  Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(own.get());
  if (!dir) return std::nullopt;
  own.release();  // the stream owns it now
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each turn because the calls below may set it.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) break;
    std::string name = d->d_name;
    if (name == "." || name == ".." || !text::is_valid_utf8(name)) continue;
    Entry e{std::move(name)};
    unsigned char type = d->d_type;
    // Some file systems report no kind in the listing. If the status read fails too, the entry
    // counts as neither folder nor link.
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
  // Saved before closedir can overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::nullopt;
  return out;
}

// One folder on the walk's path: its descriptor, its real path, and the subfolders still to visit.
struct Frame {
  Fd fd;
  std::string path;
  std::vector<std::string> subfolders;
  // Index of the next subfolder to open; the frame is finished when it equals subfolders.size().
  size_t next = 0;
};

}  // namespace

std::optional<std::vector<Entry>> list_dir(const std::string& path, bool follow_links) {
  // Unlike kDirFlags this has no O_NOFOLLOW, so a link given as `path` is followed.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return list_fd(fd.get(), follow_links);
}

std::string WalkFile::path() const { return join(folder, entry.name); }

std::optional<struct stat> WalkFile::regular_status() const {
  struct stat st {};
  if (::fstatat(dirfd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st;
}

void walk(const std::string& start, const std::vector<std::string>& roots,
          const std::function<void(const WalkFile& file)>& on_file) {
  const auto real = path_gate::safe_external_path(start, roots);
  if (!real) return;
  // Descriptors stay open only along the current branch, so a wide tree holds few of them; an
  // explicit stack so a deep tree cannot exhaust the thread's stack.
  std::vector<Frame> stack;
  auto enter = [&](Fd fd, std::string path) {
    auto entries = list_fd(fd.get(), false);
    // No frame is pushed, and `fd` closes on return.
    if (!entries) return;
    std::vector<const Entry*> files;
    std::vector<std::string> subfolders;
    for (const auto& e : *entries) {
      if (!e.is_dir)
        files.push_back(&e);
      else if (!hidden(e.name))
        subfolders.push_back(e.name);
    }
    // std::string compares bytes as unsigned, which for UTF-8 names is code-point order.
    std::sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    std::sort(subfolders.begin(), subfolders.end());
    stack.push_back(Frame{std::move(fd), std::move(path), std::move(subfolders)});
    // Taken after the push, since `path` and `fd` have been moved into the frame.
    const Frame& top = stack.back();
    for (const Entry* f : files) on_file(WalkFile(top.path, *f, top.fd.get()));
  };
  Fd fd(::open(real->c_str(), kDirFlags));
  if (!fd.valid()) return;
  enter(std::move(fd), *real);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    std::string path = join(top.path, top.subfolders[top.next]);
    Fd child(::openat(top.fd.get(), top.subfolders[top.next].c_str(), kDirFlags));
    // Advanced before `enter`, whose push may reallocate the stack and leave `top` dangling, and
    // even when the open failed, or the loop would retry the same subfolder forever.
    ++top.next;
    if (child.valid()) enter(std::move(child), std::move(path));
  }
}

}  // namespace core::storage::detail
