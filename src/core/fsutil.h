// Small file helpers shared by every module that reads or rewrites a whole file.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace core::fsutil {

// The whole file as bytes. Throws core::OSError when it cannot be opened or read
// (a folder counts as unreadable).
std::string read_file(const std::string& path);

// Replaces `path` with `data` through a temporary file in the same folder, flushed and renamed
// over the old one, so no reader ever sees a half-written file and a crash leaves the old one.
// The file is created with `mode`. Throws core::OSError; the temporary file is removed on failure.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// As write_file_atomic, through the fixed temporary name `tmp` (same folder as `path`) for files
// whose leftovers must be recognisable: a stale `tmp` is truncated, never followed if it is a
// link, and removed on failure. Throws core::OSError.
void write_file_atomic_via(const std::string& path, const std::string& tmp, std::string_view data,
                           mode_t mode);

// Creates `path` and its missing parents with `mode` (an existing folder is fine). Throws OSError.
void make_dirs(const std::string& path, mode_t mode = 0755);

// The folder part of a path ("." when it has none).
std::string dirname(const std::string& path);

// `a` joined with `b` by one "/".
std::string join(std::string_view a, std::string_view b);

}  // namespace core::fsutil
