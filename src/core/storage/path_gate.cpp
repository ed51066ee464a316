/*
 * A path is judged in two forms: the text made absolute, and the form the file system resolves it
 * to. check_external_path tries the roots in order and accepts at the first one that contains both
 * forms and has no link on the written way down from it. The text helpers feed that walk:
 * written_form fixes the spelling, below cuts off the root, and components yields the steps to
 * test.
 */
#include "core/storage/path_gate.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil.h"

namespace core::storage::path_gate {

// The views point into the caller's text, so that text must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  if (path == root) return std::string_view();
  // "/" already ends in its separator, so the general test below would look for a slash at index 1
  // of "/a" and refuse it.
  if (root == "/") {
    if (path.empty() || path[0] != '/') return std::nullopt;
    return path.substr(1);
  }
  // The slash after the root keeps "/media/usb2" out of "/media/usb".
  if (path.size() <= root.size() || path.substr(0, root.size()) != root || path[root.size()] != '/')
    return std::nullopt;
  return path.substr(root.size() + 1);
}

std::string written_form(std::string_view path) {
  std::string base;
  if (path.empty() || path[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return {};
    base = buf;
  }
  std::string out;
  for (std::string_view part : {std::string_view(base), path}) {
    for (std::string_view comp : components(part)) {
      // ".." stays because dropping it together with the name before it gives another place when
      // that name is a link.
      if (comp == ".") continue;
      out += '/';
      out += comp;
    }
  }
  return out.empty() ? "/" : out;
}

bool is_link_like(const std::string& path) {
  struct stat st {};
  // A failed lstat counts as a link, so the caller refuses what it cannot inspect.
  if (::lstat(path.c_str(), &st) != 0) return true;
  return S_ISLNK(st.st_mode);
}

std::optional<SafePath> check_external_path(std::string_view path, const std::vector<std::string>& roots,
                                            bool regular_file) {
  // The C calls stop at a NUL and would act on a shorter path than the one compared here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string written = written_form(path);
  if (written.empty()) return std::nullopt;
  const auto real = fsutil::real_path(written);
  if (!real) return std::nullopt;
  for (const auto& root : roots) {
    if (root.find('\0') != std::string::npos) continue;
    const std::string root_written = written_form(root);
    if (root_written.empty()) continue;
    const auto root_real = fsutil::real_path(root_written);
    if (!root_real || !below(*real, *root_real)) continue;
    const auto rest = below(written, root_written);
    if (!rest) continue;
    // Every component below the root, ".." included, must be a plain folder or file entry; the
    // root itself is trusted, as systems may mount a drive behind a link they manage.
    bool link_below = false;
    std::string partial = root_written == "/" ? "" : root_written;
    for (std::string_view comp : components(*rest)) {
      partial += '/';
      partial += comp;
      // lstat follows links in all but the last component, so each prefix is tested in turn from
      // the top.
      if ((link_below = is_link_like(partial))) break;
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

}  // namespace core::storage::path_gate
