/*
 * Checks that the updater's log masks secrets in both the printed and the filed copy, that a log
 * file which cannot be written does not disturb the caller, and how errors and system names become
 * text.
 */
#include "core/updater/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/paths.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

TEST(UpdaterLog, MasksSecretsOnBothCopiesAndWritesOneTaggedLine) {
  testutil::ScopedHome home;
  testing::internal::CaptureStdout();
  log("fetched https://x/a?code=s3cret&b=1 \"password\": \"hunter2\"");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "[updater] fetched https://x/a?code=***&b=1 \"password\": \"***\"\n");

  std::string logged = testutil::read_file(paths::diag_log_path());
  // The time stamp differs on each run, so this copy is matched by pattern; regex_match must cover
  // the whole file, so a second line or a missing final newline fails too.
  EXPECT_TRUE(std::regex_match(
      logged,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  \[updater\] fetched https://x/a\?code=\*\*\*&b=1 "password": "\*\*\*"
)"))) << logged;
}

TEST(UpdaterLog, AnUnwritableLogLeavesTheCallerAndThePrintedCopyAlone) {
  testutil::TempDir dir;
  // A regular file in the path stops directory creation even for root, whom permission bits would
  // not stop.
  testutil::write_file(dir / "file", "");
  testutil::ScopedEnv home("HOME", dir / "file");  // the data folder would lie under a file
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(log("still printed"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[updater] still printed\n");
}

// The flow's log lines report a failed check or update in this form.
TEST(UpdaterLog, ErrorsRenderAsTheirKind) {
  EXPECT_EQ(repr(UpdateError("artifact exceeded its signed size")),
            "UpdateError('artifact exceeded its signed size')");
}

TEST(UpdaterPlatform, OperatingSystemNamesMapToThreeKeys) {
  struct Case {
    const char* os;
    const char* key;
  } cases[] = {
      {"Darwin", "mac"}, {"Windows", "win"}, {"Linux", "linux"}, {"FreeBSD", "linux"}, {"", "linux"}};
  // Unlisted names, even an empty one, are expected to fall back to linux.
  for (const auto& c : cases) EXPECT_EQ(platform_key_for(c.os), c.key) << c.os;
  // Takes the running system's own key, so this expects a host that maps to linux.
  EXPECT_EQ(platform_key(), "linux");
}

}  // namespace
}  // namespace core::updater
