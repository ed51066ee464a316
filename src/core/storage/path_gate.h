// The one gate every path from the page passes before the storage code lists, reads, hashes,
// deletes or uploads anything: the path must exist, lie inside one of the allowed roots both as
// written and as resolved, and have no link below that root. Callers work with the real form it
// returns, never with the page's text. Also the path pieces the storage code splits paths with.
// Stateless: any number of bridge threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::storage::path_gate {

// What the gate accepted: the path's real form and the real form of the root that took it.
struct SafePath {
  std::string real;
  std::string root_real;
};

// The real form of `path` when it exists, lies inside one of `roots` both as resolved and as
// written, and no component below that root is a link or cannot be read; with `regular_file`
// also only a regular file. nullopt otherwise (a NUL in the path included). Never throws on a
// file-system refusal.
std::optional<std::string> safe_external_path(std::string_view path, const std::vector<std::string>& roots,
                                              bool regular_file = false);

// As safe_external_path, also naming the accepting root.
std::optional<SafePath> check_external_path(std::string_view path, const std::vector<std::string>& roots,
                                            bool regular_file = false);

// True for a path whose status (links not followed) cannot be read, or that is a symbolic link.
bool is_link_like(const std::string& path);

// The path made absolute against the current folder, repeated "/", trailing "/" and "."
// dropped, ".." kept, without touching the file system. "" when the path is relative and the
// current folder cannot be found.
std::string written_form(std::string_view path);

// The non-empty "/"-separated components of `path`, in order ("/a//b/" gives a, b).
std::vector<std::string_view> components(std::string_view path);

// The part of `path` below `root`, compared on whole components: "" when they are equal, nullopt
// when `path` does not lie inside `root`. Both are taken as written (no file-system access).
std::optional<std::string_view> below(std::string_view path, std::string_view root);

}  // namespace core::storage::path_gate
