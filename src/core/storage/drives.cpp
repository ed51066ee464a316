#include "core/storage/drives.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/numfmt.h"
#include "core/text.h"

extern char** environ;

namespace core::storage::drives {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `path` equal to `root` or below it, on whole components.
bool within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return starts_with(path, "/");
  return path.size() > root.size() && starts_with(path, root) && path[root.size()] == '/';
}

std::optional<std::string> real_form(const std::string& written) {
  char* r = ::realpath(written.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool is_external(const sysstats::Partition& p, Os os,
                 const std::function<bool(const std::string&)>& is_external_mac) {
  switch (os) {
    case Os::macos:
      return starts_with(p.mountpoint, "/Volumes/") && is_external_mac(p.device);
    case Os::windows:
      return is_external_windows(p);
    case Os::gnu_linux:
      return starts_with(p.mountpoint, "/media/") || starts_with(p.mountpoint, "/mnt/");
    case Os::other:
      return false;
  }
  return false;
}

json drive_record(const sysstats::Partition& p, const sysstats::DiskUsage& u) {
  json rec;
  rec["path"] = p.mountpoint;
  rec["name"] = drive_name(p.mountpoint, p.device);
  rec["device"] = p.device;
  rec["total"] = fmt_size(static_cast<double>(u.total));
  rec["used"] = fmt_size(static_cast<double>(u.used));
  rec["free"] = fmt_size(static_cast<double>(u.free));
  rec["percent"] = numfmt::round_to(u.percent, 1);
  return rec;
}

// Runs argv with stdout captured and stderr discarded; nullopt on failure, non-zero status or when
// `timeout_ms` passes (the child is then killed and reaped).
std::optional<std::string> capture(const std::vector<std::string>& argv, int timeout_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

Os current_os() {
#if defined(__APPLE__)
  return Os::macos;
#elif defined(_WIN32)
  return Os::windows;
#elif defined(__linux__)
  return Os::gnu_linux;
#else
  return Os::other;
#endif
}

std::string fmt_size(double size) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : units) {
    if (size < 1024) return numfmt::fixed(size, 1) + " " + unit;
    size /= 1024;
  }
  return numfmt::fixed(size, 1) + " PB";
}

std::string drive_name(const std::string& mountpoint, const std::string& device) {
  std::string_view s = mountpoint;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  return last.empty() ? device : std::string(last);
}

bool is_external_windows(const sysstats::Partition& p) {
  const std::string opts = text::ascii_lower(p.opts);
  for (const char* bad : {"cdrom", "remote", "ramdisk"})
    if (opts.find(bad) != std::string::npos) return false;
  const char* env = std::getenv("SystemDrive");
  const std::string system_drive = env && *env ? env : "C:";
  if (p.device.empty()) return false;
  return text::ascii_lower(p.device.substr(0, 1)) != text::ascii_lower(system_drive.substr(0, 1));
}

bool mac_report_says_external(std::string_view report) {
  static constexpr std::string_view kLocation = "Device Location", kRemovable = "Removable Media";
  size_t pos = 0;
  while (pos <= report.size()) {
    size_t end = report.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = report.size();
    const std::string_view line = report.substr(pos, end - pos);
    pos = end + 1;
    if (line.find(kLocation) != std::string_view::npos) return line.find("External") != std::string_view::npos;
    const size_t r = line.find(kRemovable);
    if (r != std::string_view::npos) {
      const std::string_view rest = line.substr(r + kRemovable.size());
      return rest.find("Removable") != std::string_view::npos || rest.find("Yes") != std::string_view::npos;
    }
  }
  return false;
}

bool is_external_mac(const std::string& device, int timeout_ms) {
  const auto out = capture({"diskutil", "info", device}, timeout_ms);
  if (!out || !text::is_valid_utf8(*out)) return false;
  return mac_report_says_external(*out);
}

std::vector<json> get_drives_with(sysstats::SystemStats& stats, Os os,
                                  const std::function<bool(const std::string&)>& is_external_mac) {
  std::vector<json> drives;
  for (const auto& p : stats.disk_partitions(false)) {
    if (!is_external(p, os, is_external_mac)) continue;
    // A mount point or device that is not UTF-8 cannot reach the page as text.
    if (!text::is_valid_utf8(p.mountpoint) || !text::is_valid_utf8(p.device)) continue;
    try {
      drives.push_back(drive_record(p, stats.disk_usage(p.mountpoint)));
    } catch (const std::exception&) {
      // One unreadable drive must not hide the others.
    }
  }
  return drives;
}

std::vector<json> get_drives() {
  return get_drives_with(sysstats::system_stats(), current_os(),
                         [](const std::string& device) { return is_external_mac(device); });
}

std::vector<std::string> external_roots() {
  std::vector<std::string> roots;
  for (const auto& rec : get_drives()) roots.push_back(rec["path"].get<std::string>());
  return roots;
}

// ---- path safety --------------------------------------------------------------------------

std::string written_form(std::string_view path) {
  std::string base;
  if (path.empty() || path[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return {};
    base = buf;
  }
  std::string out;
  auto add = [&out](std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find('/', pos);
      if (end == std::string_view::npos) end = s.size();
      const std::string_view comp = s.substr(pos, end - pos);
      pos = end + 1;
      if (comp.empty() || comp == ".") continue;
      out += '/';
      out += comp;
    }
  };
  add(base);
  add(path);
  return out.empty() ? "/" : out;
}

bool is_link_like(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return S_ISLNK(st.st_mode);
}

std::optional<SafePath> check_external_path(std::string_view path, const std::vector<std::string>& roots,
                                            bool regular_file) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string written = written_form(path);
  if (written.empty()) return std::nullopt;
  const auto real = real_form(written);
  if (!real) return std::nullopt;
  for (const auto& root : roots) {
    if (root.find('\0') != std::string::npos) continue;
    const std::string root_written = written_form(root);
    if (root_written.empty()) continue;
    const auto root_real = real_form(root_written);
    if (!root_real) continue;
    if (!within(*real, *root_real) || !within(written, root_written)) continue;
    // Every component below the root, "..", included, must be a plain folder or file entry.
    bool link_below = false;
    std::string partial = root_written == "/" ? "" : root_written;
    size_t pos = root_written == "/" ? 1 : root_written.size() + 1;
    while (pos < written.size()) {
      size_t end = written.find('/', pos);
      if (end == std::string::npos) end = written.size();
      partial += '/';
      partial.append(written, pos, end - pos);
      pos = end + 1;
      if (is_link_like(partial)) {
        link_below = true;
        break;
      }
    }
    if (link_below) continue;
    if (regular_file) {
      struct stat st {};
      if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    return SafePath{*real, *root_real};
  }
  return std::nullopt;
}

std::optional<std::string> safe_external_path(std::string_view path, const std::vector<std::string>& roots,
                                              bool regular_file) {
  auto r = check_external_path(path, roots, regular_file);
  if (!r) return std::nullopt;
  return std::move(r->real);
}

}  // namespace core::storage::drives
