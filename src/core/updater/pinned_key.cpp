/*
 * Turns the linked key text into raw bytes on first use, and compares that text with the release
 * key's.
 */
#include "core/updater/pinned_key.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/text.h"

#ifndef KORRIN_RELEASE_MANIFEST_PUBKEY
#error "the build defines KORRIN_RELEASE_MANIFEST_PUBKEY (the release key's public half)"
#endif

namespace core::updater {

const std::string& manifest_pubkey() {
  // A throw leaves the static uninitialised, so a bad key throws again on the next call.
  static const std::string key = [] {
    std::string bytes = base64::decode_strict(manifest_pubkey_base64());
    if (bytes.size() != 32)
      throw ValueError("the pinned manifest key " + text::quoted(manifest_pubkey_base64()) +
                       " is not 32 bytes");
    return bytes;
  }();
  return key;
}

std::string_view release_manifest_pubkey_base64() { return KORRIN_RELEASE_MANIFEST_PUBKEY; }

bool manifest_pubkey_is_release() noexcept {
  // Compares text without decoding, so even a malformed key cannot throw here.
  return manifest_pubkey_base64() == release_manifest_pubkey_base64();
}

}  // namespace core::updater
