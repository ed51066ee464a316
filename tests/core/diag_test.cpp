#include "core/diag.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "core/paths.h"
#include "support/mount_ns.h"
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
  write("start argv=['pellam://app-open%3Fauth%3Dt0k']");  // a secret under escapes
  const std::string text = log();
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(text.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(19), "  callback pellam://app-open?oid=***&resetPassCode=***");
  EXPECT_EQ(lines[1].substr(19), "  [oauth_bridge] [frontend] token {\"id_token\": \"***\"}");
  EXPECT_EQ(lines[2].substr(19), "  two");
  EXPECT_EQ(lines[3], "lines");
  EXPECT_EQ(lines[4].substr(19), "  start argv=['pellam://app-open%3Fauth%3D***']");
}

// A message with bytes that are not UTF-8 (a file name from a drive) once made the whole log
// undecodable, and the start-up scrub then skipped it for good, leaving older secrets in clear.
TEST_F(DiagTest, InvalidBytesAreReplacedSoTheScrubKeepsWorking) {
  write("cannot read caf\xE9\xFF.mp4");
  const std::string path = paths::diag_log_path();
  EXPECT_NE(log().find("  cannot read caf\xEF\xBF\xBD\xEF\xBF\xBD.mp4\n"), std::string::npos) << log();
  // A line an older build wrote in clear is masked at the next start.
  testutil::write_file(path, log() + "2020-01-01T00:00:00  old refresh_token=LEAK\n");
  scrub_existing_log();
  EXPECT_EQ(log().find("LEAK"), std::string::npos) << log();
  EXPECT_NE(log().find("old refresh_token=***\n"), std::string::npos);
}

// Control characters in a message are escaped: one message is one line (its own line feeds
// aside), and nothing in it can rewrite what a terminal shows.
TEST_F(DiagTest, ControlCharactersAreEscaped) {
  const struct {
    std::string message, logged;
  } cases[] = {
      {"a\rb", "a\\rb"},
      {"clear\x1b[2Jscreen\a", "clear\\x1b[2Jscreen\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f next\xC2\x85line", "del\\x7f next\\x85line"},
      {"sep\xE2\x80\xA8" "arator", "sep\\u2028arator"},
      {"tab\tstays", "tab\tstays"},
      {"forged\r2026-01-01T00:00:00  STARTUP FAILED:", "forged\\r2026-01-01T00:00:00  STARTUP FAILED:"},
  };
  for (const auto& c : cases) write(c.message);
  const std::string text = log();
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(text.substr(p, nl - p));
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(21), cases[i].logged);
  EXPECT_EQ(one_line("page says\nhi\r"), "page says\\nhi\\r");
}

// Twenty 1 MiB console errors once grew the log by 21 MB: a message is capped, and the log keeps
// its newest part once it passes its limit.
TEST_F(DiagTest, LongMessagesAreCutAndTheLogKeepsItsNewestPart) {
  write(std::string(1 << 20, 'x') + " tail");
  const std::string first = log();
  EXPECT_LT(first.size(), MAX_MESSAGE_BYTES + 100);
  EXPECT_NE(first.find("x [... " + std::to_string((1 << 20) + 5 - MAX_MESSAGE_BYTES) + " more bytes not logged]\n"),
            std::string::npos);
  EXPECT_EQ(first.find("tail"), std::string::npos);
  // A cut never splits a character.
  write(std::string(MAX_MESSAGE_BYTES - 1, 'y') + "\xC3\xA9");
  EXPECT_NE(log().find("y [... 2 more bytes not logged]\n"), std::string::npos);

  const std::string block(MAX_MESSAGE_BYTES - 64, 'b');
  const size_t lines = MAX_LOG_BYTES / MAX_MESSAGE_BYTES + 16;
  for (size_t i = 0; i < lines; ++i) write("line " + std::to_string(i) + " " + block);
  const std::string text = log();
  EXPECT_LE(text.size(), MAX_LOG_BYTES);
  EXPECT_GE(text.size(), KEEP_LOG_BYTES / 2);
  EXPECT_TRUE(std::regex_search(text.substr(0, 32), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  line )")))
      << "the kept part starts with a whole line";
  EXPECT_NE(text.find("  line " + std::to_string(lines - 1) + " "), std::string::npos) << "the newest line is kept";
  EXPECT_EQ(text.find("  line 0 "), std::string::npos) << "the oldest lines are gone";
  EXPECT_EQ(testutil::file_mode(paths::diag_log_path()), 0600u);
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

// A link planted at the log's name once had every line appended to, and the log's mode set on,
// a file of the link's choosing (as root, any file); a hard link did the same.
TEST_F(DiagTest, NeverWritesThroughALinkOrAFileOfSeveralNames) {
  testutil::expect_untouched_through_links(log_path(), [] {
    EXPECT_NO_THROW(write("a line"));
    EXPECT_NO_THROW(write_tagged("updater", "a tagged line"));
  });
}

// A full disk once left the start of a line in the log, and the next line was merged into it.
TEST_F(DiagTest, AFullDiskTakesBackALineCutShort) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  const std::string disk = testutil::small_tmpfs("full", 64);
  ASSERT_FALSE(disk.empty());
  testutil::ScopedEnv home("HOME", disk);
  write("first");
  const std::string filler = testutil::fill_up(disk);
  ASSERT_FALSE(filler.empty());
  write(std::string(12000, 'x'));  // the rest of the log's one block takes only its start
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  write("after");
  const std::string text = log();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  first\n)"
                                                R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  after\n)")))
      << text.substr(0, 200);
}

TEST_F(DiagTest, UnwritableLogNeverFailsTheCaller) {
  // The data folder is a file: the folder cannot be made, the line is lost, nothing throws.
  testutil::write_file(paths::data_dir(), "not a folder");
  EXPECT_NO_THROW(write("lost"));
  EXPECT_NO_THROW(scrub_existing_log());
}

}  // namespace
}  // namespace core::diag
