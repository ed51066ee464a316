// The update archive's check and unpacking on arbitrary bytes: whatever the check accepts unpacks
// only inside its folder. Nothing appears beside that folder or changes there, nothing in it is a
// device, fifo or set-id file, and every link in it, followed on the disk as the kernel would,
// stays inside the top folder it lies in. Input that is not gzip-compressed is compressed first,
// so the fuzzer works on the tar structure itself.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "core/updater/archive_scan.h"
#include "core/updater/log.h"

namespace {

using Parts = std::vector<std::string>;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string gzip(const std::string& bytes) {
  std::string out(bytes.size() + bytes.size() / 2 + 4096, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  check(archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  check(archive_write_header(a, e) == ARCHIVE_OK);
  check(bytes.empty() || archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()));
  check(archive_write_close(a) == ARCHIVE_OK);
  archive_entry_free(e);
  archive_write_free(a);
  out.resize(used);
  return out;
}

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

std::string joined(const std::string& root, const Parts& parts) {
  std::string out = root;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// Follows `target` from the folder `at` below `root` on the disk, lexically where nothing exists;
// false when it climbs above the first `floor` components or is absolute. A walk past 40 links
// leads nowhere (the kernel's ELOOP), which is no way out.
bool stays_inside(const std::string& root, Parts& at, const std::string& target, size_t floor, int& links) {
  if (target.starts_with("/")) return false;
  for (const auto& part : split(target)) {
    if (part == "..") {
      if (at.size() <= floor) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    struct stat st {};
    if (::lstat(joined(root, at).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return true;
    std::string next(4096, '\0');
    const ssize_t n = ::readlink(joined(root, at).c_str(), next.data(), next.size());
    check(n > 0);
    next.resize(static_cast<size_t>(n));
    at.pop_back();
    if (!stays_inside(root, at, next, floor, links)) return false;
  }
  return true;
}

std::string g_root;  // the unpacking folder, for the walk below

int check_entry(const char* path, const struct stat* st, int, FTW*) {
  check(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode));
  check((st->st_mode & (S_ISUID | S_ISGID)) == 0);
  if (!S_ISLNK(st->st_mode)) return 0;
  const std::string rel = std::string(path).substr(g_root.size());
  Parts at = split(rel);
  at.pop_back();
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path, target.data(), target.size());
  check(n > 0);
  target.resize(static_cast<size_t>(n));
  int links = 1;
  check(stays_inside(g_root, at, target, at.empty() ? 0 : 1, links));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) bytes = gzip(bytes);
  const core::fsutil::Fd fd(::memfd_create("update.tar.gz", MFD_CLOEXEC));
  check(fd.valid() && core::fsutil::write_all(fd.get(), bytes));

  core::updater::CheckedArchive checked;
  try {
    checked = core::updater::check_archive(fd.get(), "update.tar.gz", {1 << 20, 512});
  } catch (const core::updater::UpdateError&) {
    return 0;
  }

  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/archive-fuzz-XXXXXX";
    check(::mkdtemp(templ.data()) != nullptr);
    return templ;
  }();
  const std::string out = base + "/out";
  check(::mkdir(out.c_str(), 0700) == 0);
  try {
    core::updater::unpack_checked(fd.get(), "update.tar.gz", checked, out);
  } catch (const std::exception&) {
    // A member the file system refuses, or a difference between the readings: what was written
    // so far must still lie inside.
  }
  // Nothing written beside the folder.
  DIR* dir = ::opendir(base.c_str());
  check(dir != nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    check(name == "." || name == ".." || name == "out");
  }
  ::closedir(dir);
  g_root = out;
  check(::nftw(out.c_str(), check_entry, 16, FTW_PHYS) == 0);
  core::fsutil::remove_tree(out);
  return 0;
}
