/*
 * Reads what a launch was asked to do and decides how a process ends. The finders copy callback
 * URLs out of the arguments, and scrub_callback_arguments() then wipes the originals, so it has to
 * run after them. lock_refusal() tells a harmless duplicate launch from a port held by someone
 * else. Both ways of ending go through end_process(), which runs no destructors, so any cleanup
 * must be done before it is called.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstring>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/errors.h"
#include "core/oauth_bridge.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "core/updater/pinned_key.h"
#include "platform/toolkit/quit_signals.h"

namespace app {

void end_process(int status) {
  // _exit() does not flush stdio buffers, so output still waiting in them would be lost.
  std::fflush(nullptr);
  ::_exit(status);
}

void end_after_event_loop(const char* closing_line) {
  if (const int signal = platform::toolkit::quit_signal_received())
    core::diag::write(platform::toolkit::signal_name(signal) + " received \xE2\x80\x94 ending as when the window closes");
  if (closing_line) core::diag::write(closing_line);
  // Must precede end_process(), after which no cleanup code runs.
  core::oauth_bridge::stop_callback_relay();
  end_process(0);
}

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
    // For /opt/tree/bin/app the first cut gives /opt/tree/bin and the second /opt/tree, where
    // CMakeCache.txt is looked for. An unknown program path counts as not frozen.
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

namespace {

// The finders and the scrubber share these prefixes, so an argument that a finder can pick up is
// also one that gets wiped.
constexpr std::string_view APPLE_PREFIX = "signinwithapple://";
constexpr std::string_view APP_OPEN_PREFIX = "pellam://app-open";

// The normalized form of the first "pellam://app-open" argument whose normalized form `accept` takes.
template <typename Accept>
std::optional<std::string> first_app_open(const std::vector<std::string>& args, Accept accept) {
  for (size_t i = 1; i < args.size(); ++i) {
    // The prefix is tested on the raw argument, but the condition on its normalized form. A
    // refused argument does not end the search, so a reset link is still found behind a Tesla
    // return.
    if (!args[i].starts_with(APP_OPEN_PREFIX)) continue;
    std::string normalized = core::oauth_bridge::normalize_percent_encoding(args[i]);
    if (accept(normalized)) return normalized;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with(APPLE_PREFIX)) return args[i];
  return std::nullopt;
}

std::optional<std::string> pending_tesla_callback_url(const std::vector<std::string>& args) {
  return first_app_open(args, [](const std::string& url) { return core::oauth_bridge::is_tesla_callback(url); });
}

std::optional<std::string> pending_reset_password_url(const std::vector<std::string>& args) {
  return first_app_open(args, [](const std::string& url) { return url.find("oid=") != std::string::npos; });
}

void scrub_callback_arguments(int& argc, char** argv) {
  int kept = argc > 0 ? 1 : 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // The view points into argv's own memory, so its length is taken before the wipe.
    // explicit_bzero is used because a compiler may drop a plain memset whose result is not read.
    if (arg.starts_with(APPLE_PREFIX) || arg.starts_with(APP_OPEN_PREFIX)) {
      ::explicit_bzero(argv[i], arg.size());
      continue;
    }
    argv[kept++] = argv[i];
  }
  if (argc > 0) {
    argv[kept] = nullptr;
    argc = kept;
  }
}

bool debug_requested(const char* korrin_debug) {
  return korrin_debug != nullptr && std::string_view(korrin_debug) == "1";
}

std::string failure_trace(const std::exception& error, std::string_view step) {
  std::string trace = core::repr(error);
  if (!step.empty()) trace += "\n  while " + std::string(step);
  return trace;
}

std::optional<std::string> lock_refusal(int port, const std::string& proc_net) {
  using Found = core::single_instance::Listener::Found;
  // The uid means something only when a listener was found, so the other two outcomes are kept
  // apart from the comparison with our own uid.
  const auto owner = core::single_instance::listener(port, proc_net);
  if (owner.found == Found::unknown) {
    // Nothing can tell who holds it here: taken for what it most likely is, our own instance.
    core::diag::write(LOCK_HOLDER_UNKNOWN);
    return std::nullopt;
  }
  if (owner.found == Found::yes && owner.uid == ::getuid()) return std::nullopt;
  if (owner.found == Found::no)
    return "the single-instance port 127.0.0.1:" + std::to_string(port) +
           " is held by something that is not a running instance of this user (nothing of this user listens "
           "there) \xE2\x80\x94 cannot start";
  return "the single-instance port 127.0.0.1:" + std::to_string(port) + " is held by a process of user " +
         std::to_string(owner.uid) + ", not by a running instance of this user \xE2\x80\x94 cannot start";
}

}  // namespace app
