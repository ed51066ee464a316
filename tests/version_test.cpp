/*
 * Exercises the version line of project.toml at three levels: the version module called directly,
 * the pellam-version program run as a child process, and the build's CMake stamping step. The
 * module tests pin returned values, file contents and exception types, while the program tests pin
 * output and exit status. The stamping tests take version::read as the reference, so the VERSION
 * file has to agree with the module. PackagedVersionMatchesTheProjectFile reads the real VERSION
 * in the binary directory, so the build must have produced it first.
 */
#include "version.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace {

TEST(Version, ReadsTheOneLine) {
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"[project]\nname = \"x\"\nversion = \"0.1.0\"\n", "0.1.0"},
      {"[project]\nversion=\"2.0.1\" # pinned\n", "2.0.1"},
      {"[project]\n  version = \"9.9.9\"\nversion = \"1.0.0\"\n", "1.0.0"},  // indented does not count
      {"version = \"\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(version::matches(c.text).front(), c.value) << c.text;
}

TEST(Version, RefusesZeroOrTwoLines) {
  EXPECT_EQ(testutil::value_error_message([] { version::matches("[project]\nname = \"x\"\n"); }),
            "expected exactly one top-level version = \"...\" line in project.toml, found 0");
  // The second line belongs to [tool.x] and still counts: top-level here means unindented,
  // whatever table the line sits in.
  EXPECT_EQ(testutil::value_error_message([] { version::matches("[project]\nversion = \"1\"\n[tool.x]\nversion = \"2\"\n"); }),
            "expected exactly one top-level version = \"...\" line in project.toml, found 2");
}

TEST(Version, WriteKeepsEverythingElseAndNormalisesLineEnds) {
  testutil::TempDir dir;
  const std::string path = dir / "project.toml";
  // Neither CR LF nor the missing blanks around the equals sign survive the write, but the
  // trailing comment and the other lines do.
  testutil::write_file(path, "[project]\r\nversion=\"1.4.2\" # keep me\r\nname = \"p\"\r\n");
  version::write("1.5.0", path);
  EXPECT_EQ(testutil::read_file(path), "[project]\nversion = \"1.5.0\" # keep me\nname = \"p\"\n");
  EXPECT_EQ(version::read(path), "1.5.0");

  const std::string two = "version = \"1\"\nversion = \"2\"\n";
  testutil::write_file(path, two);
  // A refused write must throw before it touches the file, hence the byte-for-byte comparison
  // afterwards.
  EXPECT_THROW(version::write("3", path), core::ValueError);
  EXPECT_EQ(testutil::read_file(path), two);
  EXPECT_THROW(version::read(dir / "missing.toml"), core::OSError);
  // The byte 0xFF never occurs in valid UTF-8, so reading fails on decoding and not on the version
  // line.
  testutil::write_file(path, "version = \"1.\xFF\"\n");
  EXPECT_THROW(version::read(path), core::UnicodeDecodeError);
}

TEST(Version, BumpPatch) {
  EXPECT_EQ(version::bump_patch("1.4.2"), "1.4.3");
  EXPECT_EQ(version::bump_patch("1.4.9"), "1.4.10");
  // The leading zero goes: 09 counts as 9 and becomes 10.
  EXPECT_EQ(version::bump_patch("1.4.09"), "1.4.10");
  // This patch number is too large for a 64-bit integer, so the bump can't go through one.
  EXPECT_EQ(version::bump_patch("1.4.99999999999999999999"), "1.4.100000000000000000000");
  EXPECT_THROW(version::bump_patch("1.4.2-beta"), core::ValueError);
  EXPECT_THROW(version::bump_patch("7"), core::ValueError);
}

TEST(VersionTool, PrintsBumpsAndSets) {
  testutil::TempDir dir;
  const std::string tool = std::string(KORRIN_BIN_DIR) + "/pellam-version";
  testutil::write_file(dir / "project.toml", "[project]\nversion = \"0.1.0\"\n");
  // These runs build on each other: --bump writes 0.1.1 back to the file, then --set replaces it.
  // Without --file the tool uses project.toml in its working directory.
  EXPECT_EQ(testutil::run({tool}, {}, dir.path()).out, "0.1.0\n");
  EXPECT_EQ(testutil::run({tool, "--bump"}, {}, dir.path()).out, "0.1.1\n");
  EXPECT_EQ(testutil::run({tool, "--set", "2.0.0"}, {}, dir.path()).out, "2.0.0\n");
  EXPECT_EQ(version::read(dir / "project.toml"), "2.0.0");
  auto bad = testutil::run({tool, "--frobnicate"}, {}, dir.path());
  // Status 2 means bad arguments, found before the project file is opened; status 1 below means
  // the module threw.
  EXPECT_EQ(bad.status, 2);
  testutil::write_file(dir / "project.toml", "[project]\n");
  auto none = testutil::run({tool}, {}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("found 0"), std::string::npos);
}

TEST(VersionBuild, PackagedVersionMatchesTheProjectFile) {
  EXPECT_EQ(testutil::read_file(std::string(KORRIN_BIN_DIR) + "/VERSION"),
            version::read(std::string(KORRIN_SOURCE_DIR) + "/project.toml") + "\n");
}

// The build's stamping step run on project files that a pattern of the build's own once read
// differently from the version module: whatever the module reads is what VERSION holds.
TEST(VersionBuild, StampHoldsWhatTheModuleReads) {
  testutil::TempDir dir;
  const std::string project = dir / "project.toml", out = dir / "VERSION";
  auto stamp = [&] {
    // CMake needs the -D definitions ahead of -P, or the script doesn't see them.
    return testutil::run({KORRIN_CMAKE, "-DTOOL=" + std::string(KORRIN_BIN_DIR) + "/pellam-version",
                          "-DPROJECT=" + project, "-DOUT=" + out, "-P",
                          std::string(KORRIN_SOURCE_DIR) + "/cmake/StampVersion.cmake"});
  };
  const char* const files[] = {
      "[project]\nversion = \"1.2;3\"\n",             // a list separator of the build language
      "[project]\rname = \"p\"\rversion = \"2.0.1\"\r",  // lone CR line ends
      "[project]\r\nversion=\"0.9.0\" # keep\r\n",    // CR LF, no blanks
  };
  for (const char* text : files) {
    testutil::write_file(project, text);
    const auto r = stamp();
    // Stops here on failure, since VERSION could still hold the previous pass's stamp.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(out), version::read(project) + "\n") << text;
  }
  // A project file the module refuses stops the build with the module's message.
  testutil::write_file(project, "[project]\n");
  const auto r = stamp();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("found 0"), std::string::npos) << r.err;
}

}  // namespace
