// SHA-256 digests of upload files, as 64 lowercase hexadecimal characters. The staging folder's
// names and the upload set's hashes both come from here.
#pragma once

#include <string>
#include <string_view>

namespace core::digest {

// SHA-256 of a byte string. Throws std::runtime_error only if OpenSSL itself fails.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's bytes, read in large blocks so memory stays flat for big clips.
// Throws core::OSError when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

}  // namespace core::digest
