// The macOS replacement: the disk image is attached read-only and its bundle copied over the
// installed one by the swap script, since a move cannot delete from a read-only image.
#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "core/fsutil.h"
#include "core/updater/apply.h"
#include "core/updater/swap.h"

namespace core::updater {
namespace {

using platform::process::RunOptions;

// The names of `dir`'s entries that end in ".app", in the order the listing yields them.
std::vector<std::string> app_bundles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() >= 4 && name.ends_with(".app")) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Output captured and dropped; with `check`, a status other than 0 throws.
RunOptions quiet(bool check) {
  RunOptions o;
  o.capture_output = true;
  o.check = check;
  return o;
}

void detach(platform::process::ProcessRunner& runner, const std::string& mount) {
  runner.run({"hdiutil", "detach", mount}, quiet(false));
}

}  // namespace

bool is_signed(const std::string& app, platform::process::ProcessRunner& runner) {
  return runner.run({"codesign", "--verify", "--deep", "--strict", app}, quiet(false)).status == 0;
}

void apply_mac(const std::string& artifact, const Host& host) {
  const std::string app = install_root(host);
  const std::string parent = fsutil::dirname(app);
  if (::access(parent.c_str(), W_OK) != 0)
    throw UpdateError(parent +
                      " is not writable \xE2\x80\x94 install Pellam Desktop somewhere writable (drag it into "
                      "Applications) and run this again.");
  const std::string name = artifact.substr(artifact.rfind('/') + 1);
  platform::process::ProcessRunner& runner = *host.runner;
  const std::string mount = make_update_folder(host.temporary_folder());
  try {
    runner.run({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount, artifact},
               quiet(true));
  } catch (...) {
    ::rmdir(mount.c_str());  // nothing is mounted there
    throw;
  }
  const std::vector<std::string> bundles = app_bundles(mount);
  if (bundles.empty()) {
    detach(runner, mount);
    throw UpdateError("No .app found inside " + name);
  }
  const std::string new_app = fsutil::join(mount, bundles.front());
  // A signed installation takes only a signed bundle; an unsigned local build stays updatable.
  if (is_signed(app, runner) && !is_signed(new_app, runner)) {
    detach(runner, mount);
    throw UpdateError(name + " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  const std::string script = swap_script(app, new_app, "open " + shell_quote(app),
                                         "hdiutil detach " + shell_quote(mount) + " || true", "ditto");
  spawn_detached(script, runner);
}

}  // namespace core::updater
