#include "core/updater/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/updater/swap.h"

namespace core::updater {
namespace {

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// `path` made absolute against the working folder with every link that exists resolved; the part
// that does not exist is kept as written, made plain.
std::string resolved(const std::string& path) {
  if (auto real = fsutil::real_path(path)) return *real;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  const auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

// The entries of `folder` named "pellam-update-" ... `suffix`.
std::vector<std::string> update_entries(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("pellam-update-") && name.ends_with(suffix) && name.size() > suffix.size())
      found.push_back(entry.path());
  }
  return found;
}

void remove_swap_leftover(const std::string& left) {
  try {
    fsutil::remove_tree(left);
    log("removed " + left + ", which an earlier update could not remove");
  } catch (const std::exception& e) {
    log("could not remove " + left + ", which an earlier update left behind: " + e.what());
  }
}

bool older_than(const struct stat& st, std::chrono::seconds age) {
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > age;
}

// Removes the unpacking folder that `mark` marks (and then the mark) unless a live process holds
// the mark. True when no live process is known to hold it: that apply never reached its swap.
bool remove_stopped_unpacking(const std::string& mark) {
  const std::string folder = mark.substr(0, mark.size() - std::string_view(UNPACKING_SUFFIX).size());
  // Read and write, as a lock over NFS needs (it is a byte-range lock on the server there).
  const fsutil::Fd held(::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!held.valid() || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  switch (fsutil::writer_of(held.get())) {
    case fsutil::Writer::held:
      // Its unpacking runs now, in another instance; or it was handed to the swap script (or
      // removed) while we opened it, and is the script's now.
      return false;
    case fsutil::Writer::unknown:
      // No lock on this file system: a live unpacking looks like a dead one. Its folder stays (it
      // may be another instance's work), but its record goes, or a dead one's would refuse our
      // update.
      if (!older_than(st, UNPACKING_UNLOCKED_STALE)) {
        log("cannot tell whether an update is still unpacking into " + folder + " (" + std::strerror(errno) +
            ") \xE2\x80\x94 leaving it");
        return true;
      }
      break;
    case fsutil::Writer::unheld:
      break;
  }
  struct stat folder_st {};
  if (::lstat(folder.c_str(), &folder_st) == 0) {
    try {
      fsutil::remove_tree(folder);
      log("removed " + folder + ", which an update stopped while unpacking left behind");
    } catch (const std::exception& e) {
      log("could not remove " + folder + ", which an update stopped while unpacking left behind: " + e.what());
      return true;  // the mark stays, so the next start tries again
    }
  }
  ::unlink(mark.c_str());
  return true;
}

}  // namespace

std::string update_suffix(const std::string& os_key) {
  if (os_key == "mac") return ".dmg";
  if (os_key == "win") return ".exe";
  return ".tar.gz";
}

std::string os_label(const std::string& os_key) {
  if (os_key == "mac") return "macOS";
  if (os_key == "win") return "Windows";
  return "Linux";
}

std::string Host::program() const { return executable.empty() ? paths::executable_path() : executable; }

std::string Host::temporary_folder() const {
  if (!temp_dir.empty()) return temp_dir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string make_update_folder(const std::string& parent) {
  std::string templ = fsutil::join(parent, "pellam-update-XXXXXX");
  if (!::mkdtemp(templ.data())) throw OSError::from_errno(errno, "cannot create a folder in " + parent);
  return templ;
}

bool remove_update_leftovers(const Host& host) {
  if (host.os_key != "linux") return false;
  bool stopped = false;
  try {
    const std::string parent = fsutil::dirname(install_root(host));
    for (const std::string& left : update_entries(parent, LEFTOVER_SUFFIX)) remove_swap_leftover(left);
    for (const std::string& mark : update_entries(parent, UNPACKING_SUFFIX))
      stopped = remove_stopped_unpacking(mark) || stopped;
  } catch (const std::exception&) {
    // No installation to look beside, or its folder cannot be listed: nothing to remove now.
  }
  return stopped;
}

void validate_artifact(const std::string& artifact, const std::string& os_key) {
  struct stat st {};
  if (::stat(artifact.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw UpdateError("Update file not found: " + artifact);
  const std::string name = base_name(artifact);
  const std::string suffix = update_suffix(os_key);
  if (!name.ends_with(suffix))
    throw UpdateError(name + " is not a " + os_label(os_key) + " update (expected a " + suffix + " file)");
}

std::optional<std::string> mac_app_bundle(const std::string& executable) {
  const std::string exe = resolved(executable);
  for (std::string dir = fsutil::dirname(exe); dir != "/" && dir != "."; dir = fsutil::dirname(dir)) {
    const std::string name = base_name(dir);
    if (name.size() > 4 && name.ends_with(".app")) return dir;
  }
  return std::nullopt;
}

std::string install_root(const Host& host) {
  const std::string program = host.program();
  if (host.os_key == "mac") {
    auto bundle = program.empty() ? std::nullopt : mac_app_bundle(program);
    if (!bundle)
      throw UpdateError(
          "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a "
          "packaged app first.");
    return *bundle;
  }
  if (program.empty()) throw UpdateError("the running program's path cannot be found \xE2\x80\x94 cannot self-update");
  const std::string root = fsutil::dirname(resolved(program));
  if (host.os_key == "linux" &&
      !(is_regular_file(fsutil::join(root, "Korrin")) && is_regular_file(fsutil::join(root, "VERSION"))))
    throw UpdateError(root + " is not a Pellam Desktop installation (it lacks Korrin or VERSION) \xE2\x80\x94 " +
                      "refusing to replace it");
  return root;
}

std::optional<std::string> cannot_update_reason(const Host& host) {
  std::string root;
  try {
    root = install_root(host);
  } catch (const UpdateError& e) {
    return e.what();
  }
  const std::string parent = fsutil::dirname(root);
  if (writable(parent)) {
    if (host.os_key != "linux") return std::nullopt;
    // The swap moves the installation folder itself, which its own permissions must allow.
    if (!writable(root)) return root + " is not writable";
    return shared_folder_reason(root);
  }
  if (root.starts_with("/Volumes/"))
    return "running from the disk image at " + parent +
           " \xE2\x80\x94 drag Pellam Desktop into Applications to enable updates";
  return parent + " is not writable";
}

std::optional<std::string> shared_folder_reason(const std::string& root) {
  const std::string parent = fsutil::dirname(root);
  // Whoever may change a folder above the parent could move the parent itself aside during the swap.
  std::optional<std::string> above;
  try {
    above = fsutil::way_not_ours_reason(parent);
  } catch (const OSError& e) {
    above = e.what();  // what cannot be examined cannot be trusted either
  }
  if (above) return *above + " \xE2\x80\x94 refusing to replace " + root;
  for (const std::string& folder : {parent, root})
    if (fsutil::writable_by_others(folder))
      return folder + " is writable by other users \xE2\x80\x94 refusing to replace it";
  return std::nullopt;
}

void apply_steps(const std::string& artifact, const Host& host, int hashed, const std::string& sha256,
                 const CancelFlag* stop) {
  const std::string path = resolved(artifact);
  validate_artifact(path, host.os_key);
  log("applying update from " + path);
  if (host.os_key == "win")
    apply_win(path, host);
  else if (host.os_key == "mac")
    apply_mac(path, host);
  else
    apply_linux(path, host, hashed, sha256, stop);
}

void apply(const std::string& artifact, int hashed, const std::string& sha256, const CancelFlag* stop) {
  apply_steps(artifact, Host{}, hashed, sha256, stop);
  // Nothing is cleaned up: the detached process takes over, and every thread ends with this one.
  ::_exit(0);
}

}  // namespace core::updater
