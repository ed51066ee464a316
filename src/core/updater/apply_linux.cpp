// The Linux replacement: the archive is unpacked beside the installation, so the swap script's
// moves are renames on one file system.
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/updater/apply.h"
#include "core/updater/archive_scan.h"
#include "core/updater/swap.h"

namespace core::updater {
namespace {

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Removes the extraction folder on every way out but the hand-off.
class StagingGuard {
 public:
  explicit StagingGuard(std::string path) : path_(std::move(path)) {}
  ~StagingGuard() {
    if (path_.empty()) return;
    try {
      fsutil::remove_tree(path_);
    } catch (const std::exception& e) {
      log("could not remove " + path_ + ": " + e.what());
    }
  }
  void handed_off() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void apply_linux(const std::string& artifact, const Host& host) {
  const std::string root = install_root(host);
  // The swap moves this folder aside, which needs write permission on it as well as its parent.
  if (::access(root.c_str(), W_OK) != 0) throw UpdateError(root + " is not writable");
  if (auto shared = shared_folder_reason(root)) throw UpdateError(*shared);
  const std::string name = artifact.substr(artifact.rfind('/') + 1);
  const std::string root_name = root.substr(root.rfind('/') + 1);
  check_archive_members(artifact);

  const std::string staging = make_update_folder(fsutil::dirname(root));
  StagingGuard guard(staging);
  // Owners are not taken from the archive: the installation belongs to whoever runs it.
  host.runner->run({"tar", "-xzf", artifact, "-C", staging, "--no-same-owner"}, {});
  const std::string extracted = fsutil::join(staging, root_name);
  if (!is_kind(extracted, S_IFDIR)) throw UpdateError(name + " does not contain a " + root_name + "/ directory");
  // The new build must be one that can update itself in turn.
  for (const char* needed : {"Korrin", "VERSION"})
    if (!is_kind(fsutil::join(extracted, needed), S_IFREG))
      throw UpdateError(name + " does not contain " + root_name + "/" + needed);

  const std::string script = swap_script(root, extracted, "exec " + shell_quote(fsutil::join(root, "Korrin")),
                                         "rm -rf " + shell_quote(staging));
  spawn_detached(script, *host.runner);
  guard.handed_off();
}

}  // namespace core::updater
