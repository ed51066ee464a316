// The update check's pure parts and the updater's records in the data folder; the check itself
// runs against a loopback channel in tests/updater, a program built with a test key.
#include "core/updater/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "core/base64.h"
#include "core/fsutil.h"
#include "core/updater/flow.h"
#include "core/updater/log.h"
#include "core/updater/pinned_key.h"
#include "support/other_instance.h"
#include "support/test_util.h"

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

// The replay marks were once written through the fixed name .update_state.json.tmp, opened with
// O_TRUNC: a hard link planted at that name had its target overwritten, and a link there made
// every write fail.
TEST(UpdateState, IsWrittenThroughAFreshTemporaryNameOnly) {
  testutil::ScopedHome home;
  const std::string data = home.path() + "/.korrin";
  fsutil::make_dirs(data, 0700);
  testutil::expect_untouched_through_links(data + "/.update_state.json.tmp", [&] {
    EXPECT_NO_THROW(write_update_state({{"prod", 7}, {"dev", 2}}));
    EXPECT_EQ(testutil::read_file(update_state_path()), R"({"dev": 2, "prod": 7})");
    EXPECT_EQ(testutil::file_mode(update_state_path()), 0600u);
    EXPECT_TRUE(testutil::entries_starting_with(data, "update_state.json.tmp").empty());
  });
}

// Two instances sharing one home (a network home used from two machines, or two network
// namespaces) accept manifests at once, each of its own build environment: no rewrite of one ever
// lowers a mark that the other has raised, and both marks end at their last.
TEST(UpdateState, MarksOfTwoProcessesAtOnceAreAllKept) {
  testutil::ScopedHome home;
  constexpr std::uint64_t kAccepts = 300;
  const auto acceptor = [](std::string environment) {
    return [environment] {
      int lowered = 0;
      for (std::uint64_t n = 1; n <= kAccepts; ++n) {
        if (!accept_manifest_sequence(environment, n)) return 100;
        if (load_update_state()[environment] < n) ++lowered;
      }
      if (lowered > 0) std::fprintf(stderr, "%s: %d of %d marks lowered\n", environment.c_str(), lowered, int(kAccepts));
      return std::min(lowered, 99);
    };
  };
  EXPECT_EQ(testutil::exit_statuses_at_once({acceptor("prod"), acceptor("stage")}), (std::vector<int>{0, 0}))
      << "each process's count of its marks found lowered by the other's rewrite (99: 99 or more)";
  EXPECT_EQ(load_update_state(), (std::map<std::string, std::uint64_t>{{"prod", kAccepts}, {"stage", kAccepts}}));
}

// While another instance sharing this home holds the marks' lock (in the middle of raising a mark
// of its own), an accepted manifest neither touches the file nor returns; then it reads the marks
// that instance left.
TEST(UpdateState, AcceptsWaitForAnotherProcessHoldingTheLock) {
  testutil::ScopedHome home;
  fsutil::make_dirs(home.path() + "/.korrin", 0700);
  bool accepted = false;
  const auto now_holds = [&](bool accepted_too, const char* marks) {
    return [&accepted, accepted_too, marks] {
      EXPECT_EQ(accepted, accepted_too);
      EXPECT_EQ(testutil::read_file(update_state_path()), marks);
    };
  };
  const testutil::HeldChange cases[] = {
      {"another environment's mark", R"({"prod": 5})", R"({"prod": 5, "stage": 9})",
       [&] { accepted = accept_manifest_sequence("prod", 7); }, now_holds(true, R"({"prod": 7, "stage": 9})")},
      {"the same environment's mark raised past it", R"({"prod": 5})", R"({"prod": 8})",
       [&] { accepted = accept_manifest_sequence("prod", 7); }, now_holds(false, R"({"prod": 8})")},
  };
  for (const auto& c : cases) testutil::expect_change_waits_for_holder(update_state_path(), c);
}

// A link planted at a record's name once had the updater take another file's content for its
// replay marks or its last-applied record.
TEST(UpdaterRecords, AreNeverReadThroughALink) {
  testutil::ScopedHome home;
  testutil::TempDir other;
  const std::string data = home.path() + "/.korrin";
  fsutil::make_dirs(data, 0700);
  const struct {
    const char* name;
    const char* victim;
    std::function<bool()> read_nothing;
  } cases[] = {
      {"update_state.json", R"({"prod": 99})", [] { return load_update_state().empty(); }},
      {"last_update.json", R"({"sha256": "s", "version": "2", "from": "1"})", [] { return last_applied().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::write_file(other / c.name, c.victim);
    ASSERT_EQ(::symlink((other / c.name).c_str(), (data + "/" + c.name).c_str()), 0);
    EXPECT_TRUE(c.read_nothing());
  }
}

}  // namespace
}  // namespace core::updater
