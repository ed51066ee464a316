// The update check's pure parts; the check itself runs against a loopback channel in
// tests/updater, a program built with a test key.
#include "core/updater/manifest.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/updater/log.h"
#include "core/updater/pinned_key.h"

namespace core::updater {
namespace {

TEST(UpdateManifest, MachineKeysNameTheArchitectureOnlyOnMacs) {
  struct Case {
    const char* os;
    const char* machine;
    const char* key;
  } cases[] = {{"mac", "arm64", "mac-arm64"}, {"mac", "x86_64", "mac-x86_64"}, {"win", "AMD64", "win64"},
               {"win", "ARM64", "win64"},     {"linux", "aarch64", "linux"},   {"linux", "x86_64", "linux"}};
  for (const auto& c : cases) EXPECT_EQ(manifest_key_for(c.os, c.machine), c.key) << c.os << " " << c.machine;
  EXPECT_EQ(manifest_key(), "linux");
  EXPECT_EQ(check_user_agent("1.4.0-rc1"), "Korrin/1.4.0-rc1 (linux; " + machine() + ")");
}

TEST(UpdateManifest, OfferWritesItsMembersInOrder) {
  UpdateOffer offer{"2.0.0", "https://u.example/x.tar.gz", "AB12", 2147483648};
  EXPECT_EQ(offer.to_json().dump(),
            R"({"version":"2.0.0","url":"https://u.example/x.tar.gz","sha256":"AB12","size":2147483648})");
}

// The ordinary build links the release key.
TEST(PinnedKey, OrdinaryBuildCarriesTheReleaseKey) {
  EXPECT_TRUE(manifest_pubkey_is_release());
  EXPECT_EQ(manifest_pubkey_base64(), release_manifest_pubkey_base64());
  EXPECT_EQ(manifest_pubkey(), base64::decode_strict(release_manifest_pubkey_base64()));
  EXPECT_EQ(manifest_pubkey().size(), 32u);
}

}  // namespace
}  // namespace core::updater
