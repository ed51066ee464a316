// Gzip-compressed tar archives written member by member with libarchive, for the update tests:
// members that tar itself would never write (absolute names, "..", links out of the tree,
// devices, set-id bits) can be made as an attacker would make them.
#pragma once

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

}  // namespace testutil
