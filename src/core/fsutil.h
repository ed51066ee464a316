// Small file helpers shared by every module that opens, reads or rewrites a file: the one owner
// of a file descriptor, the one path join, whole-file reads, atomic replacement, appending, and
// whether a folder is this user's alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

namespace core::fsutil {

// Owns one file descriptor and closes it when it goes out of scope; -1 owns nothing. Move-only,
// so a descriptor has exactly one owner. Any thread may use its own Fd.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close's own result: 0, or -1 with errno set (a write-back error
  // surfaces here). Owns nothing afterwards.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The whole file as bytes. Throws core::OSError when it cannot be opened or read
// (a folder counts as unreadable).
std::string read_file(const std::string& path);

// The whole regular file at `path`, never read through a link in its last component. Throws
// core::OSError: ELOOP for such a link, EINVAL for anything but a regular file, EFBIG when it holds
// more than `max_bytes`.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

// Replaces `path` with `data` through a temporary file in the same folder, flushed and renamed
// over the old one, so no reader ever sees a half-written file and a crash leaves the old one.
// The temporary file takes a fresh random name, "<path>.tmp.<10 of [0-9a-z]>", created with
// O_EXCL, so nothing planted at a name (a link, a hard link) is ever written through; the writer
// holds a lock on it (flock) until it is put in place, so another process's clean-up leaves it.
// The file is created with `mode`. Throws core::OSError; the temporary file is removed on failure.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// A new file named `path` followed by a fresh random suffix (the form write_file_atomic's
// temporary files take), created with O_EXCL and O_NOFOLLOW, so nothing planted at a name is
// ever written through; opened with `flags` (O_WRONLY or O_RDWR) and close-on-exec, created with
// `mode`, and locked (flock) by the returned descriptor for as long as it is open, so a clean-up
// of stale temporary files leaves it. Its path goes into `created`. Throws core::OSError.
Fd create_temporary(const std::string& path, int flags, mode_t mode, std::string& created);

// Takes the lock (flock) that tells a clean-up the file open at `fd` has a live writer; it holds
// until the descriptor closes, and the kernel drops it however the writer ends. False when another
// process holds it, or when the file went before the lock was ours (a clean-up took it for a dead
// writer's). On a file system without locks the file stays unlocked and the answer is true: a
// clean-up cannot tell then, and leaves it alone.
bool hold_as_writer(int fd);

// Whether a live writer holds the file open at `fd` (hold_as_writer): `held` (or the file went
// while it was being opened), `unheld` (its writer is gone; the lock is now the caller's, until
// `fd` closes), or `unknown` where the file system keeps no locks (errno says why).
enum class Writer { held, unheld, unknown };
Writer writer_of(int fd);

// Writes all of `data` to `fd`, going on after interruptions; false (errno set) when a write fails.
bool write_all(int fd, std::string_view data);

// write_file_atomic in two steps, for a file whose writing can start before it is known whether
// it is wanted: the constructor writes `data` to a temporary file beside `path` and flushes it;
// commit() renames it over `path`. Destroyed uncommitted, it removes the temporary file and
// leaves `path` as it was. The temporary file stays locked, and its descriptor open, until then.
// Both steps throw core::OSError (the temporary file removed).
class PendingFile {
 public:
  PendingFile(const std::string& path, std::string_view data, mode_t mode = 0644);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
  void commit();

 private:
  std::string path_;
  std::string tmp_;  // empty once committed or moved from
  Fd held_;          // the temporary file, locked while it waits to be put in place
};

// Opens `path` for appending (created with `mode` when missing), never through a link at its
// name, and only when it is a regular file with one name: a link or a hard link planted there must
// not have us append to, or change the mode of, a file of its choosing. Throws core::OSError:
// ELOOP for a link, EINVAL for anything but a regular file, EMLINK for a file of several names.
Fd open_for_append(const std::string& path, mode_t mode);

// Appends `data` to `fd` (from open_for_append) with one write, so lines that concurrent callers
// append never interleave. A write cut short (a full disk) is taken back: the file is cut back to
// where it ended before, so it never keeps a torn line for the next append to run into (unless
// another writer appended behind the torn part meanwhile; its line stays). Throws core::OSError
// naming `path`.
void append_whole(int fd, std::string_view data, const std::string& path);

// open_for_append, append_whole and close. Throws core::OSError.
void append_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Takes an exclusive lock between processes (flock) on the lock file `path`, created with mode 0600
// when missing, opened close-on-exec and never through a link at its name, and holds it until the
// returned descriptor closes; the kernel drops it when its holder dies. Waits while another
// holder has it, without a bound: a holder keeps it only for one read and one rewrite of a file
// beside it, and a file server that hangs would hold those up just as long. Throws
// core::OSError when the file cannot be opened or is no regular file (EINVAL), or when the file
// system takes no lock (ENOLCK, EOPNOTSUPP, ...).
Fd lock_file(const std::string& path);

// Why the folder at `path` is not this user's alone: "<path> is a link, not a folder" (a link is
// never followed: whoever may change it could point it elsewhere after any check), "<path> is not
// a folder", "<path> is owned by user N (name), not by user M (name) who runs this program", or
// "<path> (owner user N (name)) is writable by other users (mode 0777)" when writable_by_others
// says so; nullopt when it is a folder owned by the effective user and only that user may write in
// it, or when nothing is at `path`. Throws core::OSError when it cannot be examined.
std::optional<std::string> not_ours_reason(const std::string& path);

// Why another user could change what `path` names: the first folder on the way to it, from "/"
// down to its parent (links on the way followed, and the folders they pass judged as well), that
// belongs to a user other than this one and root ("<folder> is owned by user N (name), not by user
// M (name) who runs this program or by root"), or that others may write in (writable_by_others:
// "<folder> (owner ...) is writable by other users (mode 0777)"). A sticky folder others may write
// in is fine above a name that is there and belongs to this user or root, since no one else may
// then rename or remove it; a name below it that belongs to another user is named instead. nullopt
// when every folder passes: then only this user and root can make `path` name anything else, and
// a path judged once stays safe to use. `path` itself is not judged (nor followed). A relative
// path is taken from the working folder. Throws core::OSError when a folder cannot be examined.
std::optional<std::string> way_not_ours_reason(const std::string& path);

// Why `path`, with the way to it, is not a folder of this user's alone: a reason of
// way_not_ours_reason as "<path> is not ours alone: <reason>", or one of not_ours_reason for what
// is at `path`, except that a link there is followed: its name lies in a folder that only this
// user and root may change, so only they may change where it leads. Then the way to its target is
// judged the same way (links on it followed; "<path> is not ours alone: <reason>"), and the target
// must be a folder owned by this user that no one else may write in ("<path> is not ours alone:
// <target> is owned by ..." or "... is writable by other users (mode 0777)"), else "<path> is a
// link to <link text>, which does not exist", "..., which is a link, not a folder" or "..., which is
// not a folder". nullopt when all passes or nothing is at `path`: then only this user and root can
// make `path` name another folder. Throws core::OSError when a folder cannot be examined.
std::optional<std::string> folder_and_way_not_ours_reason(const std::string& path);

// Removes from the folder `dir` (not below it) the regular files whose names have the form of
// write_file_atomic's temporary files, that were last changed before `older_than` and that no
// writer holds locked (in any process): what writers killed mid-write left behind. Links, folders,
// a live writer's files and every other name stay. Returns how many went. Never throws.
std::size_t remove_stale_temporaries(const std::string& dir, const struct timespec& older_than);

// Creates the folder `path` with `mode` unless it exists; its parent is not created. Throws OSError.
void make_dir(const std::string& path, mode_t mode = 0755);

// Creates `path` and its missing parents with `mode` (an existing folder is fine). Throws OSError.
void make_dirs(const std::string& path, mode_t mode = 0755);

// Removes `path` and everything below it. No link is followed (a link is removed, not what it
// names); a folder below `path` that its owner may not write is made writable first, so a tree
// unpacked with read-only folders goes too. A missing path is fine. Throws OSError.
void remove_tree(const std::string& path);

// Whether a user other than this process's own may change `path` (links followed), or the entries
// of the folder it is: it belongs to another user (root aside, who may change anything anyway), its
// other-write bit is set (sticky or not), or its group-write bit is, unless the group is the
// user's private one (named like the user, its primary group, no other member listed and no other
// user's primary group, as the user database enumerates them). Under an access list the group bits
// are its mask and its entries decide: one counts when, as far as the mask lets it, it grants write
// to a user other than this one and root, or to a group (the owning one or another) other than the
// user's private one. A list that cannot be read, or is of a form not known here, counts by its
// mask. True also when `path` cannot be examined. Never throws except on memory exhaustion.
bool writable_by_others(const std::string& path);

// The real form of `path`: absolute, every link resolved, no "." or "..". nullopt when the path
// does not exist or cannot be resolved. Never throws except on memory exhaustion.
std::optional<std::string> real_path(const std::string& path);

// The folder part of a path ("." when it has none).
std::string dirname(const std::string& path);

// `a` joined with `b` by one "/"; `b` alone when `a` is empty (an empty folder is the current
// one, never the root), and no "/" added when `a` already ends in one.
std::string join(std::string_view a, std::string_view b);

}  // namespace core::fsutil
