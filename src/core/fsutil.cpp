#include "core/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <utility>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include "core/errors.h"

namespace core::fsutil {
namespace {

// write_file_atomic's temporary files are "<name>" + TEMP_MARK + TEMP_DIGITS characters of
// TEMP_ALPHABET; remove_stale_temporaries recognises exactly that form.
constexpr std::string_view TEMP_MARK = ".tmp.";
constexpr std::size_t TEMP_DIGITS = 10;
constexpr std::string_view TEMP_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string temp_suffix() {
  // Seeded again in a forked child, which would otherwise draw its parent's names.
  static thread_local pid_t seeded_in = -1;
  static thread_local std::mt19937_64 rng;
  if (seeded_in != ::getpid()) {
    std::random_device seed;
    rng.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    seeded_in = ::getpid();
  }
  std::string s(TEMP_MARK);
  std::uint64_t v = rng();
  for (std::size_t i = 0; i < TEMP_DIGITS; ++i, v /= TEMP_ALPHABET.size()) s += TEMP_ALPHABET[v % TEMP_ALPHABET.size()];
  return s;
}

// Whether `name` has the form temp_suffix() gives a file name (a name before the suffix included).
bool is_temporary_name(std::string_view name) {
  if (name.size() <= TEMP_MARK.size() + TEMP_DIGITS) return false;
  const std::string_view digits = name.substr(name.size() - TEMP_DIGITS);
  const std::string_view mark = name.substr(name.size() - TEMP_DIGITS - TEMP_MARK.size(), TEMP_MARK.size());
  return mark == TEMP_MARK && digits.find_first_not_of(TEMP_ALPHABET) == std::string_view::npos;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// "user 65534 (nobody)", or "user 65534" when the user has no name here.
std::string user_text(uid_t uid) {
  std::string out = "user " + std::to_string(uid);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    out += std::string(" (") + res->pw_name + ")";
  return out;
}

// Writes `data` to the open temporary `fd`, sets `mode` and flushes it; the descriptor stays open
// (its lock held) until the file is put in place. The temporary file is removed on any failure.
void write_and_flush(Fd& fd, const std::string& tmp, std::string_view data, mode_t mode) {
  auto fail = [&](const char* what) {
    int err = errno;
    ::unlink(tmp.c_str());
    fd.reset();
    throw OSError::from_errno(err, std::string(what) + " " + tmp);
  };
  if (!write_all(fd.get(), data)) fail("cannot write");
  if (::fchmod(fd.get(), mode) != 0) fail("cannot set mode of");
  if (::fsync(fd.get()) != 0) fail("cannot flush");
}

// Removes the temporary file `name` of the folder `dir` unless a writer holds it: a live writer
// keeps its lock from the file's creation until it is put in place or removed.
bool remove_unheld(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || writer_of(fd.get()) != Writer::unheld) return false;
  // Still the regular file at that name, not one put there since it was opened.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  return ::unlinkat(dir, name, 0) == 0;
}

// Renames the finished temporary file over `path`; removes it when that fails.
void rename_into(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OSError::from_errno(err, "cannot replace " + path);
  }
}

}  // namespace

bool hold_as_writer(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

Writer writer_of(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Writer::held : Writer::unknown;
  // A file that went while it was being opened was put in place, or taken away, by its writer.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0 ? Writer::unheld : Writer::held;
}

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release());
}

namespace {

// Reads `fd` to its end; more than `max_bytes` throws OSError EFBIG.
std::string read_to_end(int fd, const struct stat& st, const std::string& path, std::size_t max_bytes) {
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError::from_errno(errno, "cannot read " + path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) throw OSError(EFBIG, "larger than expected: " + path);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw OSError::from_errno(errno, "cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError::from_errno(errno, "cannot stat " + path);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, "is a folder: " + path);
  return read_to_end(fd.get(), st, path, std::string().max_size());
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking open: a FIFO put in the file's place must not hold the caller up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw OSError::from_errno(errno, "cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError::from_errno(errno, "cannot stat " + path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, "not a regular file: " + path);
  return read_to_end(fd.get(), st, path, max_bytes);
}

Fd create_temporary(const std::string& path, int flags, mode_t mode, std::string& created) {
  // A writer that was killed mid-write leaves its temporary file behind, and a forked process
  // draws the same names as its parent: a name that is taken is no reason to fail.
  Fd fd;
  for (int tries = 0; tries < 16; ++tries) {
    created = path + temp_suffix();
    fd.reset(::open(created.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) break;
    if (fd.valid() && hold_as_writer(fd.get())) break;
    fd.reset();
    errno = EEXIST;
  }
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot create " + created);
  return fd;
}

PendingFile::PendingFile(const std::string& path, std::string_view data, mode_t mode) : path_(path) {
  Fd fd = create_temporary(path, O_WRONLY, mode, tmp_);
  write_and_flush(fd, tmp_, data, mode);
  held_ = std::move(fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())), held_(std::move(other.held_)) {}

PendingFile::~PendingFile() {
  // Removed while still held, so no clean-up takes it for a dead writer's in between.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void PendingFile::commit() {
  const std::string tmp = std::exchange(tmp_, std::string());
  if (tmp.empty()) throw std::logic_error("file already put in place: " + path_);
  rename_into(tmp, path_);
  // Flushed before the rename; the lock goes with the descriptor.
  held_.reset();
}

void write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  PendingFile(path, data, mode).commit();
}

Fd open_for_append(const std::string& path, mode_t mode) {
  // Non-blocking open: a FIFO put in the file's place must not hold the caller up.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError::from_errno(errno, "cannot stat " + path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, "not a regular file: " + path);
  if (st.st_nlink != 1) throw OSError(EMLINK, "a file of several names: " + path);
  return fd;
}

void append_whole(int fd, std::string_view data, const std::string& path) {
  // One write: the kernel completes an append to a regular file in one go unless the disk fills
  // (or a size limit is met). Writing the rest in a second call could land it behind another
  // writer's line.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<std::size_t>(n) == data.size()) return;
  if (n < 0) throw OSError::from_errno(errno, "cannot write " + path);  // nothing was written
  // With O_APPEND the offset now ends the bytes just written. They are cut off again unless
  // another writer has appended behind them (then the file no longer ends there).
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end) (void)!::ftruncate(fd, end - n);
  throw OSError(ENOSPC, "cannot write " + path + ": only " + std::to_string(n) + " of " +
                            std::to_string(data.size()) + " bytes fitted");
}

void append_file(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd = open_for_append(path, mode);
  append_whole(fd.get(), data, path);
  if (fd.close() != 0) throw OSError::from_errno(errno, "cannot close " + path);
}

Fd lock_file(const std::string& path) {
  // flock rather than an open-file-description byte-range lock (F_OFD_SETLKW): both belong to
  // the open file, not to the process, and both reach an NFS server as a byte-range lock (a Linux
  // NFS client carries flock as one over the whole file), but flock is there on every system the
  // program builds for, and the temporary files' liveness locks are flock too. Opened for
  // writing, since an exclusive byte-range lock on NFS needs that; non-blocking open, so a FIFO
  // put at the name does not hold the caller up.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError::from_errno(errno, "cannot stat " + path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, "not a regular file: " + path);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw OSError::from_errno(errno, "cannot lock " + path);
  return fd;
}

namespace {

// "<path> is owned by user N (name), not by user M (name) who runs this program[ or by root]".
std::string owner_reason(const std::string& path, const struct stat& st, bool root_too) {
  const uid_t me = ::geteuid();
  return path + " is owned by " + user_text(st.st_uid) + ", not by " + user_text(me) + " who runs this program" +
         (root_too && me != 0 ? " or by root" : "");
}

// "<path> (owner user N (name)) is writable by other users (mode 0777)".
std::string open_reason(const std::string& path, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " (owner " + user_text(st.st_uid) + ") is writable by other users (mode " + mode + ")";
}

bool owned_by_me_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

}  // namespace

std::optional<std::string> not_ours_reason(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OSError::from_errno(errno, "cannot examine " + path);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != ::geteuid()) return owner_reason(path, st, false);
  if (writable_by_others(path)) return open_reason(path, st);
  return std::nullopt;
}

std::size_t remove_stale_temporaries(const std::string& dir, const struct timespec& older_than) {
  std::size_t removed = 0;
  try {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), &::closedir);
    if (!d) {
      ::close(fd);
      return 0;
    }
    while (const dirent* e = ::readdir(d.get())) {
      if (!is_temporary_name(e->d_name)) continue;
      struct stat st {};
      // Only a regular file at that name: a link is neither followed nor removed.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      // A younger one may be another writer's, still being written; so may a locked one.
      if (!earlier(st.st_mtim, older_than)) continue;
      if (remove_unheld(fd, e->d_name)) ++removed;
    }
  } catch (...) {
    // What cannot be removed now is tried again at the next start.
  }
  return removed;
}

void make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw OSError::from_errno(err, "cannot create folder " + path);
}

void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw OSError(EEXIST, "not a folder: " + path);
  }
  const std::string parent = dirname(path);
  if (parent != path && parent != "." && parent != "/") make_dirs(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw OSError::from_errno(errno, "cannot create folder " + path);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  // A folder without write permission keeps its entries: give each folder of the tree (never a
  // link's target) owner rights and try once more.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code walk_ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, walk_ec);
         !walk_ec && it != std::filesystem::recursive_directory_iterator(); it.increment(walk_ec)) {
      if (it->is_directory(walk_ec) && !it->is_symlink(walk_ec) &&
          ::lstat(it->path().c_str(), &st) == 0)
        ::chmod(it->path().c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
  }
  ec.clear();
  std::filesystem::remove_all(path, ec);
  if (ec) throw OSError(ec.value(), "cannot remove " + path + ": " + ec.message());
}

namespace {

// Whether a user other than `uid` has `gid` as primary group: they may write where the group may,
// listed in it or not. A database that cannot be read to its end counts as yes.
bool another_users_primary_group(gid_t gid, uid_t uid) {
  // One enumeration of the user database runs at a time in a process.
  static std::mutex enumerating;
  const std::lock_guard<std::mutex> lock(enumerating);
  [[maybe_unused]] std::vector<char> buf(16384);
  [[maybe_unused]] passwd pw{};
  passwd* found = nullptr;
  bool another = false;
  ::setpwent();
  for (;;) {
#ifdef __GLIBC__
    const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);  // the same entry is read again into the larger buffer
      continue;
    }
#else
    errno = 0;
    found = ::getpwent();
    const int rc = found ? 0 : (errno == 0 ? ENOENT : errno);
#endif
    if (rc != 0 || !found) {
      another = rc != ENOENT;
      break;
    }
    if (found->pw_gid == gid && found->pw_uid != uid) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

// Whether the group `gid` is the private group of the user `uid`: the user's primary group, named
// like the user, with no other member listed and no other user's primary group.
bool is_private_group(gid_t gid, uid_t uid) {
  std::vector<char> pw_buf(16384), gr_buf(16384);
  passwd pw{};
  passwd* pw_found = nullptr;
  group gr{};
  group* gr_found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, pw_buf.data(), pw_buf.size(), &pw_found)) == ERANGE &&
         pw_buf.size() < (1u << 20))
    pw_buf.resize(pw_buf.size() * 2);
  if (rc != 0 || !pw_found || pw.pw_gid != gid) return false;
  while ((rc = ::getgrgid_r(gid, &gr, gr_buf.data(), gr_buf.size(), &gr_found)) == ERANGE &&
         gr_buf.size() < (1u << 20))
    gr_buf.resize(gr_buf.size() * 2);
  if (rc != 0 || !gr_found || std::string_view(gr.gr_name) != pw.pw_name) return false;
  for (char** member = gr.gr_mem; member && *member; ++member)
    if (std::string_view(*member) != pw.pw_name) return false;
  return !another_users_primary_group(gid, uid);
}

// An access list as the kernel keeps it in the extended attribute ACCESS_LIST: a 4-byte version
// (LIST_VERSION), then entries of tag (2 bytes), permissions (2 bytes), id (4 bytes), all little
// endian. A default list grants nothing on the folder itself, only to what is made in it later.
constexpr const char* ACCESS_LIST = "system.posix_acl_access";
constexpr std::uint32_t LIST_VERSION = 2;
constexpr std::size_t LIST_HEADER = 4, LIST_ENTRY = 8;
constexpr std::size_t LIST_MAX_BYTES = 65536;  // the kernel's bound on one extended attribute
enum ListTag : std::uint16_t { USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20 };
constexpr std::uint16_t LIST_WRITE = 0x02;

std::uint32_t little_endian(const char* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// What the access list of a file says: none is there, its bytes, or it cannot be read.
struct AccessList {
  enum { none, read, unreadable } state = unreadable;
  std::string bytes;
};

// The access list of the file open at `fd` (an O_PATH descriptor will do). Asked through
// /proc/self/fd, which reaches the file itself and needs no permission on it; where /proc is not
// there, through the folder opened for reading.
AccessList access_list(int fd) {
  AccessList list;
#ifdef __linux__
  list.bytes.resize(LIST_MAX_BYTES);
  ssize_t n = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACCESS_LIST, list.bytes.data(),
                         list.bytes.size());
  int err = errno;
  if (n < 0 && err != ENODATA && err != ENOTSUP) {
    const Fd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid()) n = ::fgetxattr(readable.get(), ACCESS_LIST, list.bytes.data(), list.bytes.size());
    err = errno;
  }
  if (n >= 0) {
    list.state = AccessList::read;
    list.bytes.resize(static_cast<std::size_t>(n));
  } else if (err == ENODATA || err == ENOTSUP) {
    list.state = AccessList::none;
  }
#else
  (void)fd;
#endif
  return list;
}

// Whether an entry of the access list `bytes`, on a file that `st` describes, lets a user other
// than this one (root aside) write: a named user's, the owning group's or a named group's entry,
// as far as the mask lets it, unless the group is the user's private one. nullopt when the bytes
// are not a list of this form.
std::optional<bool> list_lets_others_write(std::string_view bytes, const struct stat& st, uid_t me) {
  if (bytes.size() < LIST_HEADER || (bytes.size() - LIST_HEADER) % LIST_ENTRY != 0 ||
      little_endian(bytes.data(), 4) != LIST_VERSION)
    return std::nullopt;
  std::uint32_t mask = LIST_WRITE;  // without a mask (no named entries) the owning group's stands
  for (std::size_t at = LIST_HEADER; at < bytes.size(); at += LIST_ENTRY) {
    const std::uint32_t tag = little_endian(bytes.data() + at, 2);
    if (tag != USER_OBJ && tag != USER && tag != GROUP_OBJ && tag != GROUP && tag != MASK && tag != OTHER)
      return std::nullopt;
    if (tag == MASK) mask = little_endian(bytes.data() + at + 2, 2);
  }
  for (std::size_t at = LIST_HEADER; at < bytes.size(); at += LIST_ENTRY) {
    const std::uint32_t tag = little_endian(bytes.data() + at, 2);
    const std::uint32_t id = little_endian(bytes.data() + at + 4, 4);
    if (!(little_endian(bytes.data() + at + 2, 2) & mask & LIST_WRITE)) continue;
    if (tag == USER && id != me && id != 0) return true;
    if (tag == GROUP_OBJ && !is_private_group(st.st_gid, me)) return true;
    if (tag == GROUP && !is_private_group(static_cast<gid_t>(id), me)) return true;
  }
  return false;
}

// writable_by_others for the file open at `fd`, which `st` describes. With an access list the
// group bits are its mask, a bound on every entry but the owner's and others': the entries then
// decide. A list that cannot be read or is of another form counts by that bound.
bool open_to_others(int fd, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return true;
  if (st.st_mode & S_IWOTH) return true;
  if (!(st.st_mode & S_IWGRP)) return false;
  const AccessList list = access_list(fd);
  if (list.state == AccessList::none) return !is_private_group(st.st_gid, me);
  if (list.state == AccessList::unreadable) return true;
  return list_lets_others_write(list.bytes, st, me).value_or(true);
}

}  // namespace

bool writable_by_others(const std::string& path) {
#ifdef O_PATH
  const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
#else
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
#endif
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return true;
  return open_to_others(fd.get(), st);
}

namespace {

// How many links one walk down a path follows before it calls the way a loop.
constexpr int MAX_LINKS = 40;

// The names of `path` in order ("" and "." left out).
void push_names(std::deque<std::string>& names, const std::string& path, bool in_front) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") found.push_back(std::move(name));
    at = slash + 1;
  }
  if (in_front)
    names.insert(names.begin(), found.begin(), found.end());
  else
    names.insert(names.end(), found.begin(), found.end());
}

// Opens the folder `name` in `at` only to look at it (no permission on it needed), never through
// a link. Throws core::OSError naming `shown`.
Fd open_folder_at(int at, const std::string& name, const std::string& shown) {
#ifdef O_PATH
  Fd fd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#else
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#endif
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot examine " + shown);
  return fd;
}

std::string link_target(int at, const std::string& name, const std::string& shown) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(at, name.c_str(), buf.data(), buf.size());
    if (n < 0) throw OSError::from_errno(errno, "cannot read the link " + shown);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= (1u << 20)) throw OSError(ENAMETOOLONG, "cannot read the link " + shown);
    buf.resize(buf.size() * 2);
  }
}

// Why the folder open at `fd` (shown as `where`) lets another user change what its entry `below`
// names: the folder's owner, or its being open to others (a sticky one only when `entry`, the
// entry's own status or null when it is missing, belongs to another user, who is then named).
std::optional<std::string> step_reason(int fd, const std::string& where, const std::string& below,
                                       const struct stat* entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OSError::from_errno(errno, "cannot examine " + where);
  if (!owned_by_me_or_root(st)) return owner_reason(where, st, true);
  if (!open_to_others(fd, st)) return std::nullopt;
  // In a sticky folder only a name's owner (and the folder's) may rename or remove it; a name not
  // there yet anyone may take.
  if (!(st.st_mode & S_ISVTX) || !entry) return open_reason(where, st);
  if (!owned_by_me_or_root(*entry)) return owner_reason(below, *entry, true);
  return std::nullopt;
}

// The path shown for the entry `name` of the folder shown as `where`.
std::string shown_in(const std::string& where, const std::string& name) {
  if (name == ".") return where;
  if (name == "..") return dirname(where);
  return join(where, name);
}

// A walk down a path, one name at a time: `folder` is open on the folder reached so far, shown as
// `where`; `names` are still to be taken before `last`.
struct Walk {
  std::string path;  // the path walked to, for the error on a loop
  std::deque<std::string> names;
  std::string last;  // empty when the path is "/" itself
  Fd folder;
  std::string where;
  int links = 0;
  // Once the walk has reached the folder that holds `last`: whether that entry exists, and its status.
  bool arrived = false;
  bool exists = false;
  struct stat entry {};
};

Walk start_walk(const std::string& path) {
  Walk w;
  w.path = path;
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) throw OSError(ec.value(), "cannot examine the working folder: " + ec.message());
    push_names(w.names, cwd, false);
  }
  push_names(w.names, path, false);
  if (!w.names.empty()) {
    w.last = w.names.back();
    w.names.pop_back();
  }
  w.where = "/";
  w.folder = open_folder_at(AT_FDCWD, "/", w.where);
  return w;
}

// Goes on through the link `name` of the folder reached (shown as `shown`): its target's names come
// next, from "/" when it is absolute. Returns the link's text.
std::string follow_link(Walk& w, const std::string& name, const std::string& shown) {
  if (++w.links > MAX_LINKS) throw OSError(ELOOP, "too many links on the way to " + w.path);
  const std::string target = link_target(w.folder.get(), name, shown);
  push_names(w.names, target, true);
  if (!target.empty() && target.front() == '/') {
    w.where = "/";
    w.folder = open_folder_at(AT_FDCWD, "/", w.where);
  }
  return target;
}

// Takes the names ahead of `w.last`, judging each folder before a name is looked up in it and
// following the links among them. Each folder is judged through the descriptor it was opened by,
// and every name is looked up in a folder already judged: what is judged is the way the path
// takes, whatever changes meanwhile. Returns the first folder's reason to refuse; otherwise
// nullopt, with `w.arrived` false when a name on the way is missing or no folder.
std::optional<std::string> walk_on(Walk& w) {
  w.arrived = false;
  for (;;) {
    const std::string name = w.names.empty() ? w.last : w.names.front();
    const std::string below = shown_in(w.where, name);
    struct stat entry {};
    const bool exists = ::fstatat(w.folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) throw OSError::from_errno(errno, "cannot examine " + below);
    if (auto why = step_reason(w.folder.get(), w.where, below, exists ? &entry : nullptr)) return why;
    if (w.names.empty()) {
      w.arrived = true;
      w.exists = exists;
      w.entry = entry;
      return std::nullopt;
    }
    // Below a folder judged safe, a name that is missing or no folder stays so: nothing to follow.
    if (!exists) return std::nullopt;
    w.names.pop_front();
    if (S_ISLNK(entry.st_mode)) {
      follow_link(w, name, below);
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return std::nullopt;
    Fd next = open_folder_at(w.folder.get(), name, below);
    w.where = below;
    w.folder = std::move(next);
  }
}

}  // namespace

std::optional<std::string> way_not_ours_reason(const std::string& path) {
  Walk w = start_walk(path);
  if (w.last.empty()) return std::nullopt;  // "/" has nothing above it
  return walk_on(w);
}

std::optional<std::string> folder_and_way_not_ours_reason(const std::string& path) {
  const auto not_alone = [&](const std::string& why) { return path + " is not ours alone: " + why; };
  Walk w = start_walk(path);
  if (w.last.empty()) w.last = ".";  // "/" is judged as the root folder's own entry
  if (auto why = walk_on(w)) return not_alone(*why);
  if (!w.arrived || !w.exists) return std::nullopt;
  std::string link;  // the text of the link at `path`, once followed
  if (S_ISLNK(w.entry.st_mode)) {
    // Its name lies in a folder judged above, so only this user and root may change where it leads.
    link = follow_link(w, w.last, path);
    w.last = w.names.empty() ? "." : w.names.back();
    if (!w.names.empty()) w.names.pop_back();
    if (auto why = walk_on(w)) return not_alone(*why);
    const std::string linked = path + " is a link to " + link + ", which ";
    if (!w.arrived || !w.exists) return linked + "does not exist";
    if (S_ISLNK(w.entry.st_mode)) return linked + "is a link, not a folder";
    if (!S_ISDIR(w.entry.st_mode)) return linked + "is not a folder";
  } else if (!S_ISDIR(w.entry.st_mode)) {
    return path + " is not a folder";
  }
  const std::string shown = link.empty() ? path : shown_in(w.where, w.last);
  const Fd folder = open_folder_at(w.folder.get(), w.last, shown);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) throw OSError::from_errno(errno, "cannot examine " + shown);
  std::string why;
  if (st.st_uid != ::geteuid())
    why = owner_reason(shown, st, false);
  else if (open_to_others(folder.get(), st))
    why = open_reason(shown, st);
  else
    return std::nullopt;
  return link.empty() ? why : not_alone(why);
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::string dirname(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace core::fsutil
