// Gzip-compressed tar archives written member by member with libarchive, for the update tests:
// members that tar itself would never write (absolute names, "..", links out of the tree,
// devices, set-id bits) can be made as an attacker would make them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

struct TarMember {
  enum Kind { file_kind, dir, symlink, hardlink, fifo, chardev };
  std::string name;
  Kind kind = file_kind;
  std::string data;       // a file's bytes
  std::string link;       // a link's target
  unsigned mode = 0644;   // permission bits, set-id bits included

  static TarMember file(std::string name, std::string data, unsigned mode = 0644) {
    return {std::move(name), file_kind, std::move(data), "", mode};
  }
  static TarMember folder(std::string name, unsigned mode = 0755) { return {std::move(name), dir, "", "", mode}; }
  static TarMember link_to(std::string name, std::string target) {
    return {std::move(name), symlink, "", std::move(target), 0777};
  }
  static TarMember hard_link_to(std::string name, std::string target) {
    return {std::move(name), hardlink, "", std::move(target), 0644};
  }
  static TarMember special(std::string name, Kind kind) { return {std::move(name), kind, "", "", 0644}; }
};

// Writes `members` in order as a .tar.gz (pax format) at `path`. Throws std::runtime_error.
void write_tar_gz(const std::string& path, const std::vector<TarMember>& members);
// The same for `count` members made one at a time by `member(index)`, for archives too large to
// hold as a list.
void write_tar_gz(const std::string& path, std::size_t count, const std::function<TarMember(std::size_t)>& member);

// `n` folders named "d", one inside the other, each followed by "/": the start of a deep member name.
std::string nested_folders(std::size_t n);

// Tar blocks written by hand, for what libarchive's writer never writes (a pax global header, a
// GNU long link name beside a pax record): a ustar header block with its checksum (`type` the
// typeflag: '0' file, '2' symbolic link, 'g' pax global, 'x' pax, 'K' GNU long link name), a body
// padded to whole blocks, one pax record "<length> <key>=<value>\n", and the two empty blocks that
// end an archive.
std::string tar_header(const std::string& name, char type, std::size_t size = 0, const std::string& link = "",
                       unsigned mode = 0644);
std::string tar_body(const std::string& data);
std::string pax_record(const std::string& key, const std::string& value);
std::string tar_end();

// Writes `bytes` gzip-compressed at `path`. Throws std::runtime_error.
void write_gz(const std::string& path, const std::string& bytes);

}  // namespace testutil
