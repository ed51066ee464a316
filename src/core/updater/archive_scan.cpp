#include "core/updater/archive_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/updater/log.h"

namespace core::updater {
namespace {

// Links followed at most this deep while resolving one link's target, as the kernel does.
constexpr int MAX_LINK_DEPTH = 40;

using Parts = std::vector<std::string>;

// The components of a member path or link target; "" and "." dropped, ".." kept.
Parts split(const std::string& path) {
  Parts parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string joined(const Parts& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

struct Member {
  std::string name;  // as the archive spells it
  Parts parts;
  bool symlink = false;
  std::optional<std::string> hardlink;
};

class Scan {
 public:
  explicit Scan(std::string file_name) : file_name_(std::move(file_name)) {}

  [[noreturn]] void refuse(const std::string& member, const std::string& why) const {
    throw UpdateError(file_name_ + " is not a safe update archive: member " + text::quoted(member) + " " + why);
  }

  // The checks one header allows on its own; records what the tree-wide checks need.
  void add(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) refuse("(unnamed)", "has a name that cannot be read");
    Member m{raw, split(raw), false, std::nullopt};
    if (m.name.starts_with("/")) refuse(m.name, "has an absolute path");
    for (const auto& p : m.parts)
      if (p == "..") refuse(m.name, "has a '..' component");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)
      refuse(m.name, "is a device, fifo or socket");
    if (archive_entry_perm(entry) & (S_ISUID | S_ISGID)) refuse(m.name, "carries set-user-id or set-group-id bits");
    if (const char* target = archive_entry_hardlink(entry)) {
      m.hardlink = target;
      const Parts parts = split(target);
      bool up = false;
      for (const auto& p : parts) up = up || p == "..";
      if (std::string(target).starts_with("/") || up || parts.empty()) refuse(m.name, "is a link leading out of the tree");
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || std::string(target).starts_with("/")) refuse(m.name, "is a link leading out of the tree");
      m.symlink = true;
      links_[joined(m.parts, m.parts.size())] = target;
    }
    members_.push_back(std::move(m));
  }

  // The checks that need every header: nothing written through a link member, no link that
  // leads out of the tree once the links inside it are followed.
  void check_tree() const {
    for (const auto& m : members_) {
      for (size_t n = 1; n < m.parts.size(); ++n)
        if (links_.count(joined(m.parts, n))) refuse(m.name, "lies under a symbolic link member");
      if (m.hardlink) {
        const Parts target = split(*m.hardlink);
        for (size_t n = 1; n < target.size(); ++n)
          if (links_.count(joined(target, n))) refuse(m.name, "is a link leading out of the tree");
      }
      if (m.symlink) {
        Parts at(m.parts.begin(), m.parts.end() - 1);
        if (!stays_inside(at, links_.at(joined(m.parts, m.parts.size())), 0))
          refuse(m.name, "is a link leading out of the tree");
      }
    }
  }

 private:
  // Walks `target` from the folder `at`, following the archive's own links; false when a step
  // climbs above the tree's top, a link is absolute, or links nest too deep.
  bool stays_inside(Parts& at, const std::string& target, int depth) const {
    if (depth > MAX_LINK_DEPTH || target.starts_with("/")) return false;
    for (const auto& part : split(target)) {
      if (part == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(part);
      auto link = links_.find(joined(at, at.size()));
      if (link == links_.end()) continue;
      at.pop_back();
      if (!stays_inside(at, link->second, depth + 1)) return false;
    }
    return true;
  }

  std::string file_name_;
  std::vector<Member> members_;
  std::map<std::string, std::string> links_;  // link member path -> target
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

void check_archive_members(const std::string& archive_path) {
  const std::string file_name = archive_path.substr(archive_path.rfind('/') + 1);
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw UpdateError(file_name + " cannot be read as a .tar.gz archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const auto unreadable = [&] {
    const char* why = archive_error_string(a.get());
    return UpdateError(file_name + " cannot be read as a .tar.gz archive: " + (why ? why : "unknown error"));
  };
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) throw unreadable();
  Scan scan(file_name);
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw unreadable();
    scan.add(entry);
  }
  scan.check_tree();
}

}  // namespace core::updater
