#include "core/updater/archive_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "core/digest.h"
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

// The refusal of the member `member` of the archive `file_name`, for `why`.
UpdateError unsafe_member(const std::string& file_name, const std::string& member, const std::string& why) {
  return UpdateError(file_name + " is not a safe update archive: member " + text::quoted(member) + " " + why);
}

// Whether a data block of a member of `size` bytes lies within it; a sparse map may place one
// anywhere.
bool block_fits(la_int64_t offset, size_t length, std::int64_t size) {
  return offset >= 0 && static_cast<std::uint64_t>(offset) + length <= static_cast<std::uint64_t>(size);
}

// One reading of the archive on a descriptor, from its first byte. Every byte it reads passes
// through one SHA-256, so a reading can tell which bytes it was given.
class Reader {
 public:
  Reader(int fd, const std::string& file_name, const CancelFlag* stop)
      : fd_(fd), file_name_(file_name), stop_(stop), block_(READ_BLOCK), a_(archive_read_new()) {
    if (!a_) throw UpdateError(file_name + " cannot be read as a .tar.gz archive: out of memory");
    if (::lseek(fd, 0, SEEK_SET) != 0) throw unreadable(std::strerror(errno));
    archive_read_support_filter_gzip(a_.get());
    archive_read_support_format_tar(a_.get());
    // No skip callback: what libarchive passes over is read, and hashed, too.
    if (archive_read_open(a_.get(), this, nullptr, &Reader::read_block, nullptr) != ARCHIVE_OK) throw unreadable();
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

  // Reads the data of `m`, the member whose header came last, as far as its place in the file,
  // handing each block to `take` (its bytes, their length and their offset in the member). Throws
  // the refusal of a block that a sparse map places past the member's size, and unreadable().
  template <typename Take>
  void read_data(const ArchiveMember& m, const Take& take) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(a_.get(), &block, &length, &offset)) == ARCHIVE_OK) {
      if (!block_fits(offset, length, m.size))
        throw unsafe_member(file_name_, m.name, "has a sparse map reaching past its size");
      take(static_cast<const char*>(block), length, offset);
    }
    if (rc != ARCHIVE_EOF) throw unreadable();
  }

  // The SHA-256 of the whole file as this reading saw it: what the archive took, then the rest
  // of the file to its end. Once, after the last header.
  std::string whole_file_sha256() {
    for (;;) {
      const ssize_t n = read_some();
      if (n < 0) throw unreadable(std::strerror(errno));
      if (n == 0) return hash_.hex();
    }
  }

  UpdateError unreadable(const char* why = nullptr) const {
    if (stopped()) return stopped_error(file_name_);
    if (!why) why = archive_error_string(a_.get());
    return UpdateError(file_name_ + " cannot be read as a .tar.gz archive: " + (why ? why : "unknown error"));
  }

 private:
  static constexpr std::size_t READ_BLOCK = 65536;

  bool stopped() const { return stop_ && stop_->is_set(); }

  // A reading asked to stop reads nothing more: libarchive then fails the call that wanted more,
  // and unreadable() tells why.
  ssize_t read_some() {
    if (stopped()) {
      errno = ECANCELED;
      return -1;
    }
    ssize_t n;
    do {
      n = ::read(fd_, block_.data(), block_.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) hash_.update({block_.data(), static_cast<std::size_t>(n)});
    return n;
  }

  static la_ssize_t read_block(archive* a, void* self, const void** buffer) {
    auto* reader = static_cast<Reader*>(self);
    const ssize_t n = reader->read_some();
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    *buffer = reader->block_.data();
    return n;
  }

  int fd_;
  std::string file_name_;
  const CancelFlag* stop_;
  std::vector<char> block_;
  digest::Sha256 hash_;
  std::unique_ptr<archive, ArchiveCloser> a_;  // last: freed first, while what it reads from lives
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
    // libarchive gives no target at all for an empty one.
    const char* target = archive_entry_symlink(entry);
    m.symlink = target ? target : "";
  }
  return m;
}

// Where resolving a symbolic link ends.
enum class Reach { inside, outside, too_deep };

// The archive's tree as unpacking would make it: a node per path, each folder of a name held
// once, with the links inside it resolved once each.
class Tree {
 public:
  enum class Kind { implied, folder, file, link };

  // The node `name` in the folder `at`, made as an implied folder when missing.
  int child(int at, const std::string& name) {
    if (const int found = find_child(at, name); found >= 0) return found;
    const int made = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{at, {}, Kind::implied, 0, "", State::unresolved, {}, 0});
    nodes_[at].children.emplace(name, made);
    return made;
  }
  // The node `name` in the folder `at`, or -1.
  int find_child(int at, std::string_view name) const {
    const auto it = nodes_[at].children.find(name);
    return it == nodes_[at].children.end() ? -1 : it->second;
  }
  // Paths in the tree besides the root.
  size_t size() const { return nodes_.size() - 1; }
  Kind kind(int node) const { return nodes_[node].kind; }
  size_t member(int node) const { return nodes_[node].member; }
  void set(int node, Kind kind, size_t member, std::string target = "") {
    nodes_[node].kind = kind;
    nodes_[node].member = member;
    nodes_[node].target = std::move(target);
  }

  // Where the link `node` leads, following the archive's own links: inside the top folder it lies
  // in (the whole tree for a link at the top), outside it (climbing out, or absolute), or through
  // more than MAX_LINK_DEPTH links one inside another (a loop too). `level` is how deep the link
  // is being followed. Counts every step in `steps`, and throws `over_budget` past `budget`.
  // Adds no node: past the first component that names nothing, a target is followed by its
  // words alone, as no link can lie there.
  template <typename OverBudget>
  Reach follow(int node, int level, size_t& steps, size_t budget, const OverBudget& over_budget) {
    Node& link = nodes_[node];
    if (link.state == State::resolved) return Reach::inside;
    if (link.state != State::unresolved) return Reach::too_deep;  // met again while being resolved: a loop
    link.state = State::resolving;
    if (link.target.starts_with("/")) return Reach::outside;
    const int floor = top_folder(link.parent);
    Spot at{link.parent, 0};
    int depth = 1;
    for (const auto& part : split(link.target)) {
      if (++steps > budget) over_budget();
      if (part == "..") {
        if (at.beyond > 0) {
          --at.beyond;
        } else if (at.node == floor) {
          return Reach::outside;
        } else {
          at.node = nodes_[at.node].parent;
        }
        continue;
      }
      const int next = at.beyond > 0 ? -1 : find_child(at.node, part);
      if (next < 0) {
        ++at.beyond;
        continue;
      }
      if (nodes_[next].kind != Kind::link) {
        at.node = next;
        continue;
      }
      if (level + 1 > MAX_LINK_DEPTH) return Reach::too_deep;
      if (const Reach inner = follow(next, level + 1, steps, budget, over_budget); inner != Reach::inside) return inner;
      depth = std::max(depth, 1 + nodes_[next].depth);
      if (level - 1 + depth > MAX_LINK_DEPTH) return Reach::too_deep;
      at = nodes_[next].resolved;
    }
    link.state = State::resolved;
    link.resolved = at;
    link.depth = depth;
    return Reach::inside;
  }

 private:
  enum class State { unresolved, resolving, resolved };
  // A place a target leads to: a node, and that many components below it that name nothing.
  struct Spot {
    int node = 0;
    int beyond = 0;
  };
  struct Node {
    int parent = -1;
    std::map<std::string, int, std::less<>> children;
    Kind kind = Kind::implied;
    size_t member = 0;
    std::string target;  // a link's
    State state = State::unresolved;
    Spot resolved;  // where a resolved link leads
    int depth = 0;  // the most links a resolved link follows one inside another, itself included
  };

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
    throw unsafe_member(file_name_, member, why);
  }
  [[noreturn]] void too_large(std::uint64_t bytes) const {
    throw UpdateError(file_name_ + " unpacks to at least " + std::to_string(bytes) +
                      " bytes \xE2\x80\x94 refusing it (an update may unpack at most " +
                      std::to_string(limits_.max_unpacked) + ")");
  }

  // The checks one header allows with the members before it; records what the links need.
  void add(archive_entry* entry, std::uint64_t read_so_far) {
    const std::optional<ArchiveMember> got = record_of(entry);
    if (!got) refuse("(unnamed)", "has a name that cannot be read");
    const ArchiveMember& m = *got;
    const Parts parts = split(m.name);
    if (m.name.starts_with("/")) refuse(m.name, "has an absolute path");
    if (climbs(parts)) refuse(m.name, "has a '..' component");
    if (m.name.size() > MAX_NAME_BYTES || m.symlink.size() > MAX_NAME_BYTES || m.hardlink.size() > MAX_NAME_BYTES)
      refuse(m.name, "has a name or link target longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
    if (parts.size() > MAX_NAME_DEPTH) refuse(m.name, "has a name more than " + std::to_string(MAX_NAME_DEPTH) + " levels deep");
    name_bytes_ += m.name.size() + m.symlink.size() + m.hardlink.size();
    if (name_bytes_ > MAX_ALL_NAME_BYTES)
      throw UpdateError(file_name_ + " holds more than " + std::to_string(MAX_ALL_NAME_BYTES) +
                        " bytes of member names and link targets \xE2\x80\x94 refusing it");
    if (m.type == AE_IFCHR || m.type == AE_IFBLK || m.type == AE_IFIFO || m.type == AE_IFSOCK)
      refuse(m.name, "is a device, fifo or socket");
    // A hard link has no kind of its own: it is a second name of a file.
    if (m.hardlink.empty() && m.type != AE_IFREG && m.type != AE_IFDIR && m.type != AE_IFLNK)
      refuse(m.name, "is no file, folder or link");
    if (m.perm & (S_ISUID | S_ISGID)) refuse(m.name, "carries set-user-id or set-group-id bits");
    if (parts.empty() && m.type != AE_IFDIR) refuse(m.name, "has an empty name");
    if (m.hardlink.empty() && m.type == AE_IFLNK && m.symlink.empty()) refuse(m.name, "is a link with an empty target");

    if (m.size < 0) throw UpdateError(file_name_ + " cannot be read as a .tar.gz archive: a negative member size");
    checked_.unpacked_bytes += static_cast<std::uint64_t>(m.size);
    if (checked_.unpacked_bytes > limits_.max_unpacked) too_large(checked_.unpacked_bytes);
    const std::uint64_t headers = HEADER_ALLOWANCE * (checked_.members.size() + 1);
    if (read_so_far > limits_.max_unpacked + headers) too_large(read_so_far);

    if (parts.empty())
      ++unplaced_;  // the unpacking folder itself
    else
      place(m, parts);
    if (tree_.size() + unplaced_ > limits_.max_members)
      throw UpdateError(file_name_ + " holds more than " + std::to_string(limits_.max_members) +
                        " members \xE2\x80\x94 refusing it");
    checked_.members.push_back(m);
  }

  // Reads the data of the member just added as far as its place in the file: a sparse map may
  // place a block past the member's size.
  void check_data(Reader& reader) const {
    reader.read_data(checked_.members.back(), [](const char*, size_t, la_int64_t) {});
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
    for (int node : links_) {
      const Reach reach = tree_.follow(node, 1, steps, budget, over_budget);
      const std::string& name = checked_.members[tree_.member(node)].name;
      if (reach == Reach::outside) refuse(name, "is a link leading out of the tree");
      if (reach == Reach::too_deep)
        refuse(name, "is a link that takes more than " + std::to_string(MAX_LINK_DEPTH) + " links to resolve");
    }
    return std::move(checked_);
  }

 private:
  // Puts the member into the tree: under folders only, on a path no other member took (a folder
  // may be named again), a hard link naming a file before it. One step per component.
  void place(const ArchiveMember& m, const Parts& parts) {
    int at = 0;
    for (size_t n = 0; n + 1 < parts.size(); ++n) {
      at = tree_.child(at, parts[n]);
      const Tree::Kind above = tree_.kind(at);
      if (above == Tree::Kind::link) refuse(m.name, "lies under a symbolic link member");
      if (above == Tree::Kind::file) refuse(m.name, "lies under a member that is no folder");
    }
    const bool existed = tree_.find_child(at, parts.back()) >= 0;
    const int node = tree_.child(at, parts.back());
    const Tree::Kind was = tree_.kind(node);
    const bool folder = m.type == AE_IFDIR && m.hardlink.empty();
    if (existed && !(folder && (was == Tree::Kind::folder || was == Tree::Kind::implied)))
      refuse(m.name, "clashes with another member");
    if (existed && was == Tree::Kind::folder) ++unplaced_;  // a folder named again
    const size_t index = checked_.members.size();
    if (!m.hardlink.empty()) {
      const Parts target = split(m.hardlink);
      if (m.hardlink.starts_with("/") || climbs(target) || target.empty())
        refuse(m.name, "is a link leading out of the tree");
      int shared = 0;
      for (size_t n = 0; n < target.size() && shared >= 0; ++n) {
        if (n > 0 && tree_.kind(shared) == Tree::Kind::link) refuse(m.name, "is a link leading out of the tree");
        shared = tree_.find_child(shared, target[n]);
      }
      // A hard link to a symbolic link would be that link again at another place: only files.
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
  std::vector<int> links_;     // the symbolic link members' nodes, in archive order
  size_t unplaced_ = 0;        // members that took no path of their own: the root, a folder again
  std::uint64_t name_bytes_ = 0;  // of every name and link target so far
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

  void put(const ArchiveMember& m, archive_entry* entry, Reader& reader) {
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
      write_file(m, parent, last, entry, reader);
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
      // Always open to its owner: a folder its owner may not write or search cannot be emptied,
      // and the next update could not remove the installation it lies in.
      if (!dir.valid() || ::fchmod(dir.get(), (f.perm & 0777 & ~mask) | S_IRWXU) != 0) fail();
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
  // (and made when missing), starting from the unpacking folder. Most are there by now: the path
  // is looked up whole where the kernel can hold that lookup to the same rules, then back to the
  // deepest folder that exists, so a deep name costs one lookup rather than one per folder.
  fsutil::Fd folder_of(const Parts& parts) {
    const size_t folders = parts.size() - 1;
    size_t have = folders;
    fsutil::Fd at = open_beneath(parts, have);
    while (!at.valid() && errno == ENOENT && have > 0) at = open_beneath(parts, --have);
    if (!at.valid() && (errno == ENOSYS || errno == EAGAIN)) at = open_beneath(parts, have = 0);
    if (!at.valid()) fail();
    for (size_t i = have; i < folders; ++i) at = step(at, parts[i]);
    return at;
  }

  // The folder of the first `count` of `parts`, with no link on the way and never above the
  // unpacking folder (openat2); invalid with errno set, ENOSYS where the kernel cannot.
  fsutil::Fd open_beneath(const Parts& parts, size_t count) const {
    if (count == 0) return fsutil::Fd(::dup(root_.get()));
    std::string path = parts[0];
    for (size_t i = 1; i < count; ++i) path += "/" + parts[i];
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return fsutil::Fd(static_cast<int>(::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how)));
#else
    errno = ENOSYS;
    return fsutil::Fd();
#endif
  }

  // The folder `name` in `at`, opened without following a link, made when missing.
  fsutil::Fd step(const fsutil::Fd& at, const std::string& name) {
    int next = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) fail();
      next = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) fail();
    return fsutil::Fd(next);
  }

  void write_file(const ArchiveMember& m, const fsutil::Fd& parent, const char* name, archive_entry* entry,
                  Reader& reader) {
    fsutil::Fd file(::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m.perm & 0777));
    if (!file.valid()) fail();
    // The data never goes past the size that was checked and counted: read_data refuses it.
    reader.read_data(m, [&](const char* p, size_t length, la_int64_t offset) {
      while (length > 0) {
        const ssize_t n = ::pwrite(file.get(), p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO);
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
      }
    });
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

UpdateError stopped_error(const std::string& file_name) {
  return UpdateError(file_name + " was not installed: the update was stopped");
}

CheckedArchive check_archive(int fd, const std::string& file_name, const ArchiveLimits& limits,
                             const CancelFlag* stop) {
  Reader reader(fd, file_name, stop);
  Scan scan(file_name, limits);
  while (archive_entry* entry = reader.next()) {
    scan.add(entry, reader.position());
    scan.check_data(reader);
  }
  CheckedArchive checked = scan.finish();
  checked.sha256 = reader.whole_file_sha256();
  return checked;
}

void unpack_checked(int fd, const std::string& file_name, const CheckedArchive& checked, const std::string& folder,
                    const CancelFlag* stop) {
  Reader reader(fd, file_name, stop);
  Unpacker unpacker(file_name, folder);
  const UpdateError changed(file_name + " changed while it was being unpacked \xE2\x80\x94 refusing it");
  size_t index = 0;
  while (archive_entry* entry = reader.next()) {
    const std::optional<ArchiveMember> got = record_of(entry);
    if (index >= checked.members.size() || !got || *got != checked.members[index]) throw changed;
    unpacker.put(checked.members[index++], entry, reader);
  }
  if (index != checked.members.size()) throw changed;
  // Bytes rewritten in place since the check leave every header as it was.
  if (reader.whole_file_sha256() != checked.sha256) throw changed;
  unpacker.finish();
}

}  // namespace core::updater
