#include "app/startup.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "core/updater/pinned_key.h"

namespace app {

std::string platform_description() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-with-glibc" + gnu_get_libc_version();
}

std::string start_line(const std::vector<std::string>& argv) {
  // A packaged build is one installed outside a build tree; a build tree carries CMakeCache.txt
  // one level up from bin/.
  std::string exe = core::paths::executable_path();
  bool frozen = !exe.empty();
  if (frozen) {
    std::string bin = exe.substr(0, exe.rfind('/'));
    std::string root = bin.substr(0, bin.rfind('/'));
    frozen = ::access((root + "/CMakeCache.txt").c_str(), F_OK) != 0;
  }
  std::string line = "start argv=" + core::text::list_form(argv) + " cxx=g++-" + std::to_string(__GNUC__) + "." +
                     std::to_string(__GNUC_MINOR__) + " platform=" + platform_description() +
                     " frozen=" + (frozen ? "True" : "False");
  if (!core::updater::manifest_pubkey_is_release()) line += " update_key=non-release";
  return line;
}

std::optional<std::string> lock_refusal(int port, const std::string& proc_net) {
  const auto owner = core::single_instance::listener_uid(port, proc_net);
  if (!owner || *owner == ::getuid()) return std::nullopt;
  return "the single-instance port 127.0.0.1:" + std::to_string(port) + " is held by a process of user " +
         std::to_string(*owner) + ", not by a running instance of this user \xE2\x80\x94 cannot start";
}

}  // namespace app
