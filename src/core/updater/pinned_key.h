// The Ed25519 public key that every update manifest must be signed with, pinned at build time:
// the CMake cache variable KORRIN_MANIFEST_PUBKEY, whose default is the project's release key.
// The key text lives in one object file of its own (manifest_pubkey.cpp) so that a test program
// can link a throwaway key in its place; a build carrying any other key says so when it starts.
#pragma once

#include <string>
#include <string_view>

namespace core::updater {

// The pinned key as linked in: 44 characters of standard base64.
std::string_view manifest_pubkey_base64();

// The pinned key's 32 bytes, decoded once. Throws core::ValueError when the linked text is not
// the strict base64 of 32 bytes (the build refuses such a value; only a hand-made key object can
// carry one). Thread-safe.
const std::string& manifest_pubkey();

// The project's release key, against which the linked one is compared.
std::string_view release_manifest_pubkey_base64();

// True when the linked key is the release key. Never throws.
bool manifest_pubkey_is_release() noexcept;

}  // namespace core::updater
