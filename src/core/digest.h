// SHA-256 digests of upload files, as 64 lowercase hexadecimal characters. The staging folder's
// names and the upload set's hashes both come from here.
#pragma once

#include <string>
#include <string_view>

namespace core::digest {

// An incremental SHA-256, for bytes that arrive in pieces. Throws std::runtime_error only if
// OpenSSL itself fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // The digest of everything added, as 64 lowercase hexadecimal characters. Call once.
  std::string hex_digest();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// SHA-256 of a byte string. Throws std::runtime_error only if OpenSSL itself fails.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's bytes, read in large blocks so memory stays flat for big clips.
// Throws core::OSError when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

}  // namespace core::digest
