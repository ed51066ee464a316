/*
 * Builds test archives in two ways. write_tar_gz feeds TarMember descriptions to libarchive, which
 * lays out the tar format and compresses it. The tar_* functions and pax_record instead return raw
 * pieces that a caller joins in archive order, ending with tar_end, and passes to write_gz for
 * compression alone. Both ways share a gzip filter without a timestamp, so equal input gives equal
 * output.
 */
#include "support/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testutil {

std::string nested_folders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "d/";
  return out;
}

// Serves the list through the callback form, so both overloads write members by the same code.
void write_tar_gz(const std::string& path, const std::vector<TarMember>& members) {
  write_tar_gz(path, members.size(), [&](std::size_t i) { return members[i]; });
}

namespace {

// A gzip writer whose output depends on its input only: gzip's header would otherwise carry the
// time of writing, and the same archive written twice a second apart would differ.
void add_timeless_gzip(archive* a) {
  archive_write_add_filter_gzip(a);
  // A null value switches the option off, so the header holds no time.
  if (archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(a);
    throw std::runtime_error(std::string("gzip without a timestamp: ") + (why ? why : "?"));
  }
}

}  // namespace

// Each member is made, written and dropped before the next one is asked for, so memory holds one
// member's data at a time. A failure throws midway and can leave a partial file at path.
void write_tar_gz(const std::string& path, std::size_t count, const std::function<TarMember(std::size_t)>& member) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  add_timeless_gzip(a.get());
  // Restricted pax adds extended headers only where a plain ustar header cannot hold the values.
  archive_write_set_format_pax_restricted(a.get());
  const auto fail = [&](const std::string& what) {
    const char* why = archive_error_string(a.get());
    return std::runtime_error(what + ": " + (why ? why : "?"));
  };
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) throw fail("cannot open " + path);
  for (std::size_t i = 0; i < count; ++i) {
    const TarMember m = member(i);
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_perm(e.get(), m.mode);
    // A fixed time keeps the archive's bytes independent of when it is made.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (m.kind) {
      case TarMember::file_kind:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
        break;
      case TarMember::dir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case TarMember::symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.link.c_str());
        break;
      case TarMember::hardlink:
        // A hard link is an entry of regular type with a link target; it gets no size and no data,
        // even if the member's data is filled in.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), m.link.c_str());
        break;
      case TarMember::fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      case TarMember::chardev:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        // Device 1:3 is /dev/null on Linux.
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw fail("cannot write " + m.name);
    if (m.kind == TarMember::file_kind && !m.data.empty() &&
        archive_write_data(a.get(), m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
      throw fail("cannot write the data of " + m.name);
  }
  // Closing writes out what is still buffered. It is done by hand because the deleter would
  // discard an error from it.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw fail("cannot finish " + path);
}

// Fills one 512-byte block at the fixed ustar offsets. Bytes not written stay zero and so end the
// shorter fields. Names and links are cut at 100 bytes, with no use of the prefix field.
std::string tar_header(const std::string& name, char type, std::size_t size, const std::string& link, unsigned mode) {
  std::string block(512, '\0');
  const auto put = [&](size_t at, const std::string& field) { block.replace(at, field.size(), field); };
  const auto octal = [](unsigned long long v, int width) {
    // Numbers are zero-padded octal text: mode 0644 at width 7 becomes "0000644", and size 1000 at
    // width 11 becomes "00000001750".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, v);
    return std::string(buf);
  };
  put(0, name.substr(0, 100));
  put(100, octal(mode, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(size, 11));
  put(136, octal(1700000000, 11));
  // The checksum is defined over the block with its own field filled with spaces, so they must be
  // in place before the sum.
  put(148, std::string(8, ' '));
  block[156] = type;
  put(157, link.substr(0, 100));
  // The literal is in two parts so that "\0" does not swallow the digits after it as one octal
  // escape, and the length 8 keeps the zero byte inside.
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  put(148, octal(sum, 6));
  // The field ends up as six digits, a zero byte and the last of the spaces put there before.
  block[154] = '\0';
  return block;
}

// The outer remainder keeps full blocks unpadded: 513 bytes get 511 zeros, while 512 or 0 bytes
// get none.
std::string tar_body(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string pax_record(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is raised until it fits. For "path" and "a" the rest
  // is 8 bytes and "9 path=a\n" fits at once; a rest of 9 bytes starts at 10 and settles at 11.
  size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  return std::to_string(length) + rest;
}

std::string tar_end() { return std::string(1024, '\0'); }

void write_gz(const std::string& path, const std::string& bytes) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  add_timeless_gzip(a.get());
  // The raw format adds no framing of its own, so the gzip stream holds exactly the given bytes.
  archive_write_set_format_raw(a.get());
  const auto fail = [&](const std::string& what) {
    const char* why = archive_error_string(a.get());
    return std::runtime_error(what + ": " + (why ? why : "?"));
  };
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) throw fail("cannot open " + path);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()) ||
      archive_write_close(a.get()) != ARCHIVE_OK)
    throw fail("cannot write " + path);
}

}  // namespace testutil
