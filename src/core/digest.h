// SHA-256 digests of upload files, as 64 lowercase hexadecimal characters. The staging folder's
// names and the upload set's hashes both come from here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace core::digest {

// SHA-256 of a byte string. Throws std::runtime_error only if OpenSSL itself fails.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's bytes, read in large blocks so memory stays flat for big clips.
// Throws core::OSError when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

// A SHA-256 fed piece by piece, for bytes that pass by once (a clip read for its metadata is
// hashed from the same blocks). Throws std::runtime_error only if OpenSSL itself fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace core::digest
