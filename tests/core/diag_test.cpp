#include "core/diag.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "core/paths.h"
#include "support/test_util.h"

namespace core::diag {
namespace {

class DiagTest : public ::testing::Test {
 protected:
  std::string log() { return testutil::read_file(paths::diag_log_path()); }
  testutil::ScopedHome home_;
};

TEST_F(DiagTest, FirstLineCreatesPrivateFileAndFolder) {
  write("hello");
  EXPECT_EQ(testutil::file_mode(paths::diag_log_path()), 0600u);
  EXPECT_EQ(testutil::file_mode(paths::data_dir()), 0700u);
  EXPECT_TRUE(std::regex_match(log(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  hello\n)")));
}

TEST_F(DiagTest, LinesAreRedactedTaggedAndKeepTheirBreaks) {
  write("callback pellam://app-open?oid=1&resetPassCode=2");
  write_tagged("oauth_bridge", "[frontend] token {\"id_token\": \"abc\"}");
  write("two\nlines");
  const std::string text = log();
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(text.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(19), "  callback pellam://app-open?oid=***&resetPassCode=***");
  EXPECT_EQ(lines[1].substr(19), "  [oauth_bridge] [frontend] token {\"id_token\": \"***\"}");
  EXPECT_EQ(lines[2].substr(19), "  two");
  EXPECT_EQ(lines[3], "lines");
}

TEST_F(DiagTest, ConcurrentWritersLoseNoLine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) write("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
}

TEST_F(DiagTest, ScrubRewritesOnlyWhenSomethingIsMasked) {
  const std::string path = log_path();
  // Nothing to mask: the file is not rewritten (its time stays).
  testutil::write_file(path, "2026-01-01T00:00:00  clean line\r\n");
  struct utimbuf old_times {1000000, 1000000};
  ::utime(path.c_str(), &old_times);
  scrub_existing_log();
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000);
  EXPECT_EQ(testutil::read_file(path), "2026-01-01T00:00:00  clean line\r\n");

  // A token in clear from an older build: rewritten once, only that value masked, lines kept.
  testutil::write_file(path, "2026-01-01T00:00:00  a\r\n2026-01-01T00:00:01  url?access_token=SECRET&x=1\rlast\n");
  scrub_existing_log();
  EXPECT_EQ(testutil::read_file(path),
            "2026-01-01T00:00:00  a\n2026-01-01T00:00:01  url?access_token=***&x=1\nlast\n");
  EXPECT_EQ(testutil::file_mode(path), 0600u);
}

TEST_F(DiagTest, ScrubLeavesUndecodableOrMissingLogAlone) {
  const std::string path = paths::diag_log_path();
  scrub_existing_log();
  EXPECT_TRUE(testutil::exists(paths::data_dir()));
  EXPECT_FALSE(testutil::exists(path));
  const std::string latin1 = "2026-01-01T00:00:00  caf\xE9 code=secret\n";
  testutil::write_file(path, latin1);
  scrub_existing_log();
  EXPECT_EQ(testutil::read_file(path), latin1);
}

TEST_F(DiagTest, UnwritableLogNeverFailsTheCaller) {
  // The data folder is a file: the folder cannot be made, the line is lost, nothing throws.
  testutil::write_file(paths::data_dir(), "not a folder");
  EXPECT_NO_THROW(write("lost"));
  EXPECT_NO_THROW(scrub_existing_log());
}

}  // namespace
}  // namespace core::diag
