/*
 * Builds the per-user paths up from the home folder, and the packaged ones from the folders of the
 * program path and of the running executable. A packaged lookup joins the relative name to each
 * folder and stops at the first that exists. The recorded program path is the only shared state;
 * until set_program_path() has run, just the running executable's folder is probed.
 */
#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/errors.h"
#include "core/fsutil.h"

namespace core::paths {
namespace {

// Guards g_argv0.
std::mutex g_mu;
std::string g_argv0;

std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string real_path(const std::string& p) { return fsutil::real_path(p).value_or(""); }

bool is_executable_file(const std::string& p) {
  struct stat st {};
  // The regular-file test matters because a folder with search permission also passes X_OK.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string home_dir() {
  std::string home = getenv_str("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with res null, hence both checks. pw_dir points into buf, so
  // it is copied into the returned string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::string data_dir() { return fsutil::join(home_dir(), DIR_NAME); }

std::string data_file(const std::string& name) {
  const std::string dir = data_dir();
  fsutil::make_dir(dir, 0700);
  return fsutil::join(dir, name);
}

void check_data_dir() {
  if (auto why = fsutil::folder_and_way_not_ours_reason(data_dir())) throw OSError(EPERM, "the data folder " + *why);
}

std::string diag_log_path() {
#ifdef _WIN32
  std::string base = getenv_str("LOCALAPPDATA");
  if (base.empty()) base = home_dir();
  return fsutil::join(fsutil::join(base, "Korrin"), "startup.log");
#else
  return fsutil::join(data_dir(), "startup.log");
#endif
}

std::string set_program_path(const std::string& argv0) {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_argv0, argv0);
}

std::string resolved_program_path() {
  // Copied under the lock, so the file system lookups below run without holding it.
  std::string argv0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    argv0 = g_argv0;
  }
  if (argv0.empty()) return {};
  if (argv0.find('/') != std::string::npos) return real_path(argv0);
  // A bare name came from PATH: find it there, as the shell did.
  const std::string path = getenv_str("PATH");
  size_t start = 0;
  // With "/usr/bin:/bin" the first pass takes 0 to 8 and the second starts at 9, finds no colon
  // and takes the rest. After a trailing colon start equals the size, giving an empty entry that
  // is skipped.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {  // relative PATH entries would mean the current folder
      std::string cand = fsutil::join(dir, argv0);
      if (is_executable_file(cand)) return real_path(cand);
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

std::string executable_path() { return real_path("/proc/self/exe"); }

std::vector<std::string> packaged_dirs() {
  std::vector<std::string> dirs;
  if (auto p = resolved_program_path(); !p.empty()) dirs.push_back(fsutil::dirname(p));
  if (auto e = executable_path(); !e.empty()) dirs.push_back(fsutil::dirname(e));
  return dirs;
}

std::vector<std::string> packaged_candidates(const std::string& rel) {
  std::vector<std::string> out;
  for (const auto& dir : packaged_dirs()) out.push_back(fsutil::join(dir, rel));
  return out;
}

std::optional<std::string> find_packaged(const std::string& rel) {
  for (auto& candidate : packaged_candidates(rel)) {
    struct stat st {};
    // Any kind of entry counts as found, a folder too.
    if (::stat(candidate.c_str(), &st) == 0) return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace core::paths
