// The Linux replacement: the archive is checked and unpacked beside the installation by one
// reader from one descriptor, so the swap script's moves are renames on one file system and what
// is installed is what was checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/fsutil.h"
#include "core/text.h"
#include "core/updater/apply.h"
#include "core/updater/archive_scan.h"
#include "core/updater/swap.h"

namespace core::updater {
namespace {

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Refuses an archive that would fill the file system it is unpacked on.
void check_room(const std::string& name, const std::string& folder, std::uint64_t unpacked) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) throw OSError::from_errno(errno, "cannot read the free space of " + folder);
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (unpacked > free)
    throw UpdateError(name + " unpacks to " + std::to_string(unpacked) + " bytes \xE2\x80\x94 refusing it (" +
                      std::to_string(free) + " bytes are free in " + folder + ")");
}

// The unpacking folder with its mark (see UNPACKING_SUFFIX), held from before anything is unpacked.
// Removed, the folder first and then its mark, on every way out but the hand-off.
class UnpackingFolder {
 public:
  explicit UnpackingFolder(const std::string& parent) : path_(make_update_folder(parent)) {
    const std::string mark = path_ + UNPACKING_SUFFIX;
    mark_.reset(::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A mark that cannot be held was taken by a start for a dead unpacker's the moment it was made
    // (on a file system that keeps no locks it is held as far as it can be: a start then cannot
    // tell, and leaves the folder).
    const int err = !mark_.valid() ? errno : fsutil::hold_as_writer(mark_.get()) ? 0 : EBUSY;
    if (err == 0) return;
    if (mark_.valid()) ::unlink(mark.c_str());
    ::rmdir(path_.c_str());
    throw OSError::from_errno(err, "cannot mark " + path_ + " as being unpacked");
  }
  ~UnpackingFolder() {
    if (!mark_.valid()) return;
    try {
      fsutil::remove_tree(path_);
    } catch (const std::exception& e) {
      log("could not remove " + path_ + ": " + e.what());
      return;  // the mark stays: a later start removes what is left
    }
    ::unlink((path_ + UNPACKING_SUFFIX).c_str());
  }
  UnpackingFolder(const UnpackingFolder&) = delete;
  UnpackingFolder& operator=(const UnpackingFolder&) = delete;

  const std::string& path() const { return path_; }

  // The swap script owns the folder now. The mark goes while it is still held, so no start ever
  // finds it unheld once the script may be at work.
  void handed_off() {
    ::unlink((path_ + UNPACKING_SUFFIX).c_str());
    mark_.reset();
  }

 private:
  std::string path_;
  fsutil::Fd mark_;
};

}  // namespace

void apply_linux(const std::string& artifact, const Host& host, int hashed, const std::string& sha256,
                 const CancelFlag* stop) {
  const std::string root = install_root(host);
  // The swap moves this folder aside, which needs write permission on it as well as its parent.
  if (::access(root.c_str(), W_OK) != 0) throw UpdateError(root + " is not writable");
  if (auto shared = shared_folder_reason(root)) throw UpdateError(*shared);
  const std::string name = artifact.substr(artifact.rfind('/') + 1);
  const std::string root_name = root.substr(root.rfind('/') + 1);
  fsutil::Fd opened;
  if (hashed < 0) {
    opened = open_archive(artifact);
    hashed = opened.get();
  }
  struct stat st {};
  if (::fstat(hashed, &st) != 0) throw OSError::from_errno(errno, "cannot read " + artifact);
  const CheckedArchive checked =
      check_archive(hashed, name, ArchiveLimits::for_artifact(static_cast<std::uint64_t>(st.st_size)), stop);
  // The file may have been rewritten in place since it was hashed, its size and headers kept.
  if (!sha256.empty() && checked.sha256 != text::ascii_lower(sha256))
    throw UpdateError(name + " changed after it was verified (its SHA-256 is now " + checked.sha256 +
                      ", the signed one " + sha256 + ") \xE2\x80\x94 refusing it");
  const std::string parent = fsutil::dirname(root);
  check_room(name, parent, checked.unpacked_bytes);

  UnpackingFolder unpacking(parent);
  const std::string& staging = unpacking.path();
  unpack_checked(hashed, name, checked, staging, stop);
  const std::string extracted = fsutil::join(staging, root_name);
  if (!is_kind(extracted, S_IFDIR)) throw UpdateError(name + " does not contain a " + root_name + "/ directory");
  // The new build must be one that can update itself in turn.
  for (const char* needed : {"Korrin", "VERSION"})
    if (!is_kind(fsutil::join(extracted, needed), S_IFREG))
      throw UpdateError(name + " does not contain " + root_name + "/" + needed);

  const std::string script = swap_script(root, extracted, "exec " + shell_quote(fsutil::join(root, "Korrin")),
                                         "rm -rf " + shell_quote(staging));
  // The last moment an update may still be stopped with nothing changed.
  if (stop && stop->is_set()) throw stopped_error(name);
  spawn_detached(script, *host.runner);
  unpacking.handed_off();
}

}  // namespace core::updater
