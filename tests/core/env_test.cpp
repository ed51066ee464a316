#include "core/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/paths.h"
#include "support/test_util.h"

namespace core::env {
namespace {

// The program path's folder is probed first, then the executable's (the test binary's bin/,
// which holds the build's own BUILD_ENV); each test points the program path at a folder of its own.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "prog").c_str(), 0755);
    testutil::write_file(dir_ / "prog/Korrin", "");
    ::chmod((dir_ / "prog/Korrin").c_str(), 0755);
  }
  // Must stay declared before program_, whose initializer builds its path from dir_; members are
  // initialized in declaration order and destroyed in reverse.
  testutil::TempDir dir_;
  testutil::ScopedProgramPath program_{dir_ / "prog/Korrin"};
  testutil::ScopedEnv korrin_env_{"KORRIN_ENV", std::nullopt};
};

TEST_F(EnvTest, StampedFileDecides) {
  testutil::write_file(dir_ / "prog/BUILD_ENV", " prod\n");
  EXPECT_EQ(current_env(), "prod");
  // The variable holds a valid value that differs from the file's, so the second "prod" can only
  // come from the file.
  testutil::ScopedEnv e("KORRIN_ENV", "stage");
  EXPECT_EQ(current_env(), "prod");
}

TEST_F(EnvTest, BadStampedValueIsAnErrorEvenWithAGoodVariable) {
  testutil::ScopedEnv e("KORRIN_ENV", "prod");
  testutil::write_file(dir_ / "prog/BUILD_ENV", "Prod");
  EXPECT_EQ(testutil::value_error_message([] { current_env(); }),
            "the bundled BUILD_ENV file is 'Prod', expected one of dev/stage/prod");
  // A byte order mark is not trimmed as blanks are: it counts as part of the value, and the
  // message shows it escaped.
  testutil::write_file(dir_ / "prog/BUILD_ENV", "\xEF\xBB\xBFprod");
  EXPECT_EQ(testutil::value_error_message([] { current_env(); }),
            "the bundled BUILD_ENV file is '\\ufeffprod', expected one of dev/stage/prod");
  // A value holding a single quote is shown in double quotes, unlike the two above.
  testutil::write_file(dir_ / "prog/BUILD_ENV", "it's");
  EXPECT_EQ(testutil::value_error_message([] { current_env(); }),
            "the bundled BUILD_ENV file is \"it's\", expected one of dev/stage/prod");
}

TEST_F(EnvTest, BlankFileOrFolderFallsThroughToTheNextProbedFolder) {
  // The executable's folder (the build's bin/) holds "dev"; a blank or folder BUILD_ENV in the
  // program's folder is skipped in favour of it.
  testutil::write_file(dir_ / "prog/BUILD_ENV", "  \n");
  EXPECT_EQ(current_env(), "dev");
  ::unlink((dir_ / "prog/BUILD_ENV").c_str());
  ::mkdir((dir_ / "prog/BUILD_ENV").c_str(), 0755);
  EXPECT_EQ(current_env(), "dev");
  auto dirs = paths::packaged_dirs();
  // Fatal on a mismatch, because the next line indexes dirs.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], dir_.path() + "/prog");
}

TEST_F(EnvTest, InvalidUtf8IsADecodeError) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so decoding fails before the value can be
  // compared with the allowed names.
  testutil::write_file(dir_ / "prog/BUILD_ENV", "pr\xFFod");
  EXPECT_THROW(current_env(), UnicodeDecodeError);
}

TEST(EnvValidate, VariableValues) {
  EXPECT_EQ(validate("stage", "KORRIN_ENV"), "stage");
  try {
    validate("production", "KORRIN_ENV");
    // Reached only if validate() returns without throwing.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "KORRIN_ENV is 'production', expected one of dev/stage/prod");
  }
}

TEST(Paths, DataFolderAndLogPathCreateNothing) {
  testutil::ScopedHome home;
  EXPECT_EQ(paths::data_dir(), home.path() + "/.korrin");
  EXPECT_EQ(paths::diag_log_path(), home.path() + "/.korrin/startup.log");
  // Checked after both calls, so it covers the two of them.
  EXPECT_FALSE(testutil::exists(home.path() + "/.korrin"));
}

TEST(Paths, BareProgramNameIsFoundOnPathNotInTheCurrentFolder) {
  testutil::TempDir bin, cwd;
  testutil::write_file(bin / "korrin-probe", "");
  ::chmod((bin / "korrin-probe").c_str(), 0755);
  testutil::ScopedEnv path("PATH", "relative:" + bin.path());
  testutil::ScopedProgramPath program("korrin-probe");
  EXPECT_EQ(paths::resolved_program_path(), bin.path() + "/korrin-probe");
  paths::set_program_path("not-on-path-anywhere");
  // A bare name found in no PATH folder gives an empty string, not the name itself.
  EXPECT_EQ(paths::resolved_program_path(), "");
}

}  // namespace
}  // namespace core::env
