#include "core/updater/archive_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "core/text.h"
#include "core/updater/log.h"

namespace core::updater {
namespace {

// Decompressed bytes a member's headers may take besides its data (a pax record of a long name
// and link target, the padding of its data), before the reading counts as unpacking too much.
constexpr std::uint64_t HEADER_ALLOWANCE = 16384;

using Parts = std::vector<std::string>;

// The components of a member path or link target; "" and "." dropped, ".." kept.
Parts split(const std::string& path) {
  Parts parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool climbs(const Parts& parts) { return std::find(parts.begin(), parts.end(), "..") != parts.end(); }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// One reading of the archive on a descriptor, from its first byte.
class Reader {
 public:
  Reader(int fd, const std::string& file_name) : file_name_(file_name), a_(archive_read_new()) {
    if (!a_) throw UpdateError(file_name + " cannot be read as a .tar.gz archive: out of memory");
    if (::lseek(fd, 0, SEEK_SET) != 0) throw unreadable(std::strerror(errno));
    archive_read_support_filter_gzip(a_.get());
    archive_read_support_format_tar(a_.get());
    if (archive_read_open_fd(a_.get(), fd, 65536) != ARCHIVE_OK) throw unreadable();
    // Without a gzip header libarchive reads the bytes as they are; an update file is compressed.
    if (archive_filter_code(a_.get(), 0) != ARCHIVE_FILTER_GZIP) throw unreadable("not gzip-compressed");
  }

  // The next member's header; nullptr after the last.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a_.get(), &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw unreadable();
    return entry;
  }

  // Decompressed bytes read so far.
  std::uint64_t position() const { return static_cast<std::uint64_t>(archive_filter_bytes(a_.get(), 0)); }

  archive* get() const { return a_.get(); }

  UpdateError unreadable(const char* why = nullptr) const {
    if (!why) why = archive_error_string(a_.get());
    return UpdateError(file_name_ + " cannot be read as a .tar.gz archive: " + (why ? why : "unknown error"));
  }

 private:
  std::string file_name_;
  std::unique_ptr<archive, ArchiveCloser> a_;
};

// What a header says, in the form both readings compare; nullopt when its name cannot be read.
std::optional<ArchiveMember> record_of(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return std::nullopt;
  ArchiveMember m;
  m.name = name;
  m.type = archive_entry_filetype(entry);
  m.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  m.perm = archive_entry_perm(entry);
  if (const char* target = archive_entry_hardlink(entry)) {
    m.hardlink = target;
  } else if (m.type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target) return std::nullopt;
    m.symlink = target;
  }
  return m;
}

// The archive's tree as unpacking would make it: a node per path, with the links inside it
// resolved once each.
class Tree {
 public:
  enum class Kind { implied, folder, file, link };

  // The node at the first `count` of `parts`, made (with the folders above it) as implied ones
  // when missing; the root for none.
  int add_path(const Parts& parts, size_t count) {
    int at = 0;
    for (size_t i = 0; i < count; ++i) at = child(at, parts[i]);
    return at;
  }
  // The node at `parts` when every step exists, else -1.
  int find(const Parts& parts) const {
    int at = 0;
    for (const auto& p : parts) {
      auto it = nodes_[at].children.find(p);
      if (it == nodes_[at].children.end()) return -1;
      at = it->second;
    }
    return at;
  }
  Kind kind(int node) const { return nodes_[node].kind; }
  size_t member(int node) const { return nodes_[node].member; }
  void set(int node, Kind kind, size_t member, std::string target = "") {
    nodes_[node].kind = kind;
    nodes_[node].member = member;
    nodes_[node].target = std::move(target);
  }

  // Whether the link `node` leads to a place inside the top folder it lies in (the whole tree for
  // a link at the top), following the archive's own links; false when it climbs out, is absolute,
  // loops, or nests deeper than MAX_LINK_DEPTH. `level` is how deep the link is being followed.
  // Counts every step in `steps`, and throws `over_budget` past `budget`.
  template <typename OverBudget>
  bool stays_inside(int node, int level, size_t& steps, size_t budget, const OverBudget& over_budget) {
    Node& link = nodes_[node];
    if (link.state == State::resolved) return true;
    if (link.state != State::unresolved) return false;  // met again while it is being resolved: a loop
    link.state = State::resolving;
    if (link.target.starts_with("/")) return false;
    const int floor = top_folder(nodes_[node].parent);
    int at = nodes_[node].parent;
    int depth = 1;
    for (const auto& part : split(nodes_[node].target)) {
      if (++steps > budget) over_budget();
      if (part == "..") {
        if (at == floor) return false;
        at = nodes_[at].parent;
        continue;
      }
      const int next = child(at, part);
      if (nodes_[next].kind != Kind::link) {
        at = next;
        continue;
      }
      if (level + 1 > MAX_LINK_DEPTH) return false;
      if (!stays_inside(next, level + 1, steps, budget, over_budget)) return false;
      depth = std::max(depth, 1 + nodes_[next].depth);
      if (level - 1 + depth > MAX_LINK_DEPTH) return false;
      at = nodes_[next].resolved;
    }
    Node& done = nodes_[node];  // `child` may have moved the nodes
    done.state = State::resolved;
    done.resolved = at;
    done.depth = depth;
    return true;
  }

 private:
  enum class State { unresolved, resolving, resolved };
  struct Node {
    int parent = -1;
    std::map<std::string, int, std::less<>> children;
    Kind kind = Kind::implied;
    size_t member = 0;
    std::string target;  // a link's
    State state = State::unresolved;
    int resolved = 0;  // where a resolved link leads
    int depth = 0;     // the most links a resolved link follows one inside another, itself included
  };

  int child(int at, const std::string& name) {
    auto it = nodes_[at].children.find(name);
    if (it != nodes_[at].children.end()) return it->second;
    const int made = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{at, {}, Kind::implied, 0, "", State::unresolved, 0, 0});
    nodes_[at].children.emplace(name, made);
    return made;
  }

  // The folder at the top of the tree that `folder` lies in (the root for the root itself).
  int top_folder(int folder) const {
    if (folder == 0) return 0;
    while (nodes_[folder].parent != 0) folder = nodes_[folder].parent;
    return folder;
  }

  std::vector<Node> nodes_{Node{}};
};

class Scan {
 public:
  Scan(std::string file_name, const ArchiveLimits& limits) : file_name_(std::move(file_name)), limits_(limits) {}

  [[noreturn]] void refuse(const std::string& member, const std::string& why) const {
    throw UpdateError(file_name_ + " is not a safe update archive: member " + text::quoted(member) + " " + why);
  }
  [[noreturn]] void too_large(std::uint64_t bytes) const {
    throw UpdateError(file_name_ + " unpacks to at least " + std::to_string(bytes) +
                      " bytes \xE2\x80\x94 refusing it (an update may unpack at most " +
                      std::to_string(limits_.max_unpacked) + ")");
  }

  // The checks one header allows with the members before it; records what the links need.
  void add(archive_entry* entry, std::uint64_t read_so_far) {
    if (checked_.members.size() >= limits_.max_members)
      throw UpdateError(file_name_ + " holds more than " + std::to_string(limits_.max_members) +
                        " members \xE2\x80\x94 refusing it");
    const std::optional<ArchiveMember> got = record_of(entry);
    if (!got) refuse("(unnamed)", "has a name that cannot be read");
    const ArchiveMember& m = *got;
    const Parts parts = split(m.name);
    if (m.name.starts_with("/")) refuse(m.name, "has an absolute path");
    if (climbs(parts)) refuse(m.name, "has a '..' component");
    if (m.name.size() > MAX_NAME_BYTES || m.symlink.size() > MAX_NAME_BYTES || m.hardlink.size() > MAX_NAME_BYTES)
      refuse(m.name, "has a name or link target longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
    if (m.type == AE_IFCHR || m.type == AE_IFBLK || m.type == AE_IFIFO || m.type == AE_IFSOCK)
      refuse(m.name, "is a device, fifo or socket");
    // A hard link has no kind of its own: it is a second name of a file.
    if (m.hardlink.empty() && m.type != AE_IFREG && m.type != AE_IFDIR && m.type != AE_IFLNK)
      refuse(m.name, "is no file, folder or link");
    if (m.perm & (S_ISUID | S_ISGID)) refuse(m.name, "carries set-user-id or set-group-id bits");
    if (parts.empty() && m.type != AE_IFDIR) refuse(m.name, "has an empty name");

    if (m.size < 0) throw UpdateError(file_name_ + " cannot be read as a .tar.gz archive: a negative member size");
    checked_.unpacked_bytes += static_cast<std::uint64_t>(m.size);
    if (checked_.unpacked_bytes > limits_.max_unpacked) too_large(checked_.unpacked_bytes);
    const std::uint64_t headers = HEADER_ALLOWANCE * (checked_.members.size() + 1);
    if (read_so_far > limits_.max_unpacked + headers) too_large(read_so_far);

    if (!parts.empty()) place(m, parts);
    checked_.members.push_back(m);
  }

  // The checks that need every header: no symbolic link leads out of the top folder it lies in
  // once the links inside the tree are followed, within the step budget.
  CheckedArchive finish() {
    const size_t budget = LINK_STEPS_PER_MEMBER * std::max<size_t>(checked_.members.size(), 1);
    size_t steps = 0;
    const auto over_budget = [&] {
      throw UpdateError(file_name_ + " is not a safe update archive: its links take more than " +
                        std::to_string(budget) + " steps to resolve");
    };
    for (int node : links_)
      if (!tree_.stays_inside(node, 1, steps, budget, over_budget))
        refuse(checked_.members[tree_.member(node)].name, "is a link leading out of the tree");
    return std::move(checked_);
  }

 private:
  // Puts the member into the tree: under folders only, on a path no other member took (a folder
  // may be named again), a hard link naming a file before it.
  void place(const ArchiveMember& m, const Parts& parts) {
    for (size_t n = 1; n < parts.size(); ++n) {
      const Tree::Kind above = tree_.kind(tree_.add_path(parts, n));
      if (above == Tree::Kind::link) refuse(m.name, "lies under a symbolic link member");
      if (above == Tree::Kind::file) refuse(m.name, "lies under a member that is no folder");
    }
    const bool existed = tree_.find(parts) >= 0;
    const int node = tree_.add_path(parts, parts.size());
    const Tree::Kind was = tree_.kind(node);
    const bool folder = m.type == AE_IFDIR && m.hardlink.empty();
    if (existed && !(folder && (was == Tree::Kind::folder || was == Tree::Kind::implied)))
      refuse(m.name, "clashes with another member");
    const size_t index = checked_.members.size();
    if (!m.hardlink.empty()) {
      const Parts target = split(m.hardlink);
      if (m.hardlink.starts_with("/") || climbs(target) || target.empty())
        refuse(m.name, "is a link leading out of the tree");
      for (size_t n = 1; n < target.size(); ++n) {
        const int above = tree_.find(Parts(target.begin(), target.begin() + static_cast<long>(n)));
        if (above >= 0 && tree_.kind(above) == Tree::Kind::link) refuse(m.name, "is a link leading out of the tree");
      }
      // A hard link to a symbolic link would be that link again at another place: only files.
      const int shared = tree_.find(target);
      if (shared < 0 || tree_.kind(shared) != Tree::Kind::file) refuse(m.name, "is a hard link to no file before it");
      tree_.set(node, Tree::Kind::file, index);
    } else if (m.type == AE_IFLNK) {
      tree_.set(node, Tree::Kind::link, index, m.symlink);
      links_.push_back(node);
    } else {
      tree_.set(node, folder ? Tree::Kind::folder : Tree::Kind::file, index);
    }
  }

  std::string file_name_;
  ArchiveLimits limits_;
  CheckedArchive checked_;
  Tree tree_;
  std::vector<int> links_;  // the symbolic link members' nodes, in archive order
};

// ---- unpacking ----

// This process's file-creation mask, read without changing it (umask() would change it for every
// thread for a moment); 022 where the system does not report it.
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

class Unpacker {
 public:
  Unpacker(const std::string& file_name, const std::string& folder)
      : file_name_(file_name), root_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!root_.valid()) throw OSError::from_errno(errno, "cannot open " + text::quoted(folder));
  }

  void put(const ArchiveMember& m, archive_entry* entry, archive* a) {
    const Parts parts = split(m.name);
    if (parts.empty()) return;  // the folder itself
    name_ = m.name;
    fsutil::Fd parent = folder_of(parts);
    const char* last = parts.back().c_str();
    if (!m.hardlink.empty()) {
      const Parts target = split(m.hardlink);
      fsutil::Fd from = folder_of(target);
      struct stat st {};
      if (::fstatat(from.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail();
      if (!S_ISREG(st.st_mode)) fail(EINVAL);
      if (::linkat(from.get(), target.back().c_str(), parent.get(), last, 0) != 0) fail();
    } else if (m.type == AE_IFLNK) {
      if (::symlinkat(m.symlink.c_str(), parent.get(), last) != 0) fail();
    } else if (m.type == AE_IFDIR) {
      // Writable until everything is in; its own bits come at the end.
      if (::mkdirat(parent.get(), last, (m.perm | 0700) & 0777) != 0 && (errno != EEXIST || !is_folder(parent, last)))
        fail();
      folders_.push_back({m.name, parts, m.perm, entry_mtime(entry)});
    } else {
      write_file(m, parent, last, entry, a);
    }
  }

  // Gives each folder its bits and time, the deepest first so none is shut before its contents.
  void finish() {
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return a.parts.size() > b.parts.size(); });
    const mode_t mask = creation_mask();
    for (const auto& f : folders_) {
      name_ = f.name;
      fsutil::Fd parent = folder_of(f.parts);
      fsutil::Fd dir(::openat(parent.get(), f.parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid() || ::fchmod(dir.get(), f.perm & 0777 & ~mask) != 0) fail();
      if (f.mtime.tv_nsec != UTIME_OMIT) {
        const timespec times[2] = {{0, UTIME_OMIT}, f.mtime};
        if (::futimens(dir.get(), times) != 0) fail();
      }
    }
  }

 private:
  struct Folder {
    std::string name;
    Parts parts;
    unsigned perm;
    timespec mtime;
  };

  [[noreturn]] void fail(int err = errno) const {
    throw OSError::from_errno(err, "cannot unpack " + text::quoted(name_) + " from " + file_name_);
  }

  static timespec entry_mtime(archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return {0, UTIME_OMIT};
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }

  static bool is_folder(const fsutil::Fd& parent, const char* name) {
    struct stat st {};
    return ::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // The folder holding the last of `parts`, each folder above it opened without following a link
  // (and made when missing), starting from the unpacking folder.
  fsutil::Fd folder_of(const Parts& parts) {
    fsutil::Fd at(::dup(root_.get()));
    if (!at.valid()) fail();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const char* name = parts[i].c_str();
      int next = ::openat(at.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST) fail();
        next = ::openat(at.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) fail();
      at.reset(next);
    }
    return at;
  }

  void write_file(const ArchiveMember& m, const fsutil::Fd& parent, const char* name, archive_entry* entry,
                  archive* a) {
    fsutil::Fd file(::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m.perm & 0777));
    if (!file.valid()) fail();
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(a, &block, &length, &offset)) == ARCHIVE_OK) {
      // The data never goes past the size that was checked and counted.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + length > static_cast<std::uint64_t>(m.size))
        throw UpdateError(file_name_ + " changed while it was being unpacked \xE2\x80\x94 refusing it");
      const char* p = static_cast<const char*>(block);
      while (length > 0) {
        const ssize_t n = ::pwrite(file.get(), p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO);
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
      }
    }
    if (rc != ARCHIVE_EOF) {
      const char* why = archive_error_string(a);
      throw UpdateError(file_name_ + " cannot be read as a .tar.gz archive: " + (why ? why : "unknown error"));
    }
    if (::ftruncate(file.get(), m.size) != 0) fail();
    const timespec mtime = entry_mtime(entry);
    if (mtime.tv_nsec != UTIME_OMIT) {
      const timespec times[2] = {{0, UTIME_OMIT}, mtime};
      if (::futimens(file.get(), times) != 0) fail();
    }
    if (file.close() != 0) fail();
  }

  std::string file_name_;
  fsutil::Fd root_;
  std::string name_;  // the member being written, for errors
  std::vector<Folder> folders_;
};

}  // namespace

ArchiveLimits ArchiveLimits::for_artifact(std::uint64_t artifact_bytes) {
  ArchiveLimits limits;
  if (artifact_bytes <= MAX_UNPACKED_BYTES / MAX_UNPACK_RATIO)
    limits.max_unpacked = artifact_bytes * MAX_UNPACK_RATIO;
  return limits;
}

fsutil::Fd open_archive(const std::string& path) {
  const std::string file_name = path.substr(path.rfind('/') + 1);
  // Non-blocking, so a fifo put at the name cannot hold the open; it is refused below.
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
    throw UpdateError(file_name + " cannot be read as a .tar.gz archive: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw UpdateError(file_name + " cannot be read as a .tar.gz archive: not a regular file");
  return fd;
}

CheckedArchive check_archive(int fd, const std::string& file_name, const ArchiveLimits& limits) {
  Reader reader(fd, file_name);
  Scan scan(file_name, limits);
  while (archive_entry* entry = reader.next()) scan.add(entry, reader.position());
  return scan.finish();
}

void unpack_checked(int fd, const std::string& file_name, const CheckedArchive& checked, const std::string& folder) {
  Reader reader(fd, file_name);
  Unpacker unpacker(file_name, folder);
  const UpdateError changed(file_name + " changed while it was being unpacked \xE2\x80\x94 refusing it");
  size_t index = 0;
  while (archive_entry* entry = reader.next()) {
    const std::optional<ArchiveMember> got = record_of(entry);
    if (index >= checked.members.size() || !got || *got != checked.members[index]) throw changed;
    unpacker.put(checked.members[index++], entry, reader.get());
  }
  if (index != checked.members.size()) throw changed;
  unpacker.finish();
}

}  // namespace core::updater
