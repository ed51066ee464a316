#include "core/event_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "support/mount_ns.h"
#include "support/test_util.h"

namespace core::event_log {
namespace {

using std::chrono::system_clock;

class EventLogTest : public ::testing::Test {
 protected:
  std::string file() const { return testutil::read_file(log_path()); }
  testutil::ScopedHome home_;
};

TEST(EventLogLine, StampFirstThenTheEventAsTheFileSpellsIt) {
  testutil::ScopedTimeZone zone("Europe/Berlin");
  const auto at = system_clock::time_point(std::chrono::seconds(1714550400));  // 2024-05-01 10:00 local
  struct {
    const char* event;
    const char* line;
  } cases[] = {
      {R"({"k1": 1, "k2": [1, "x", null]})", R"({"at": "2024-05-01T10:00:00+02:00", "k1": 1, "k2": [1, "x", null]})"},
      {R"({"k": 1, "at": "x"})", R"({"at": "x", "k": 1})"},  // the event's own "at" stays first
      {"{}", R"({"at": "2024-05-01T10:00:00+02:00"})"},
      {R"({"name": "caf\u00e9 \ud83d\ude97", "n": {"ok": true, "ms": 12.5}})",
       R"({"at": "2024-05-01T10:00:00+02:00", "name": "caf\u00e9 \ud83d\ude97", "n": {"ok": true, "ms": 12.5}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(line_for(json::parse(c.event), at), c.line);
  }
  EXPECT_EQ(line_for(json::object(), at + std::chrono::microseconds(250)),
            R"({"at": "2024-05-01T10:00:00.000250+02:00"})");
}

TEST_F(EventLogTest, AppendsOneLinePerEventAndMakesItsFolder) {
  EXPECT_FALSE(testutil::exists(home_.path() + "/.korrin"));
  record({{"type", "scan_started"}});
  record({{"type", "upload_done"}, {"file", "caf\xC3\xA9.mp4"}});
  const std::string text = file();
  const std::regex line(R"(\{"at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d", "type": "[a-z_]+"(, "file": "caf\\u00e9\.mp4")?\}\n)");
  size_t lines = 0;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1, ++lines)
    EXPECT_TRUE(std::regex_match(text.substr(p, nl - p + 1), line)) << text.substr(p, nl - p);
  EXPECT_EQ(lines, 2u);

  // The folder comes back when it was removed while the program ran.
  ::unlink(log_path().c_str());
  ::rmdir((home_.path() + "/.korrin").c_str());
  record({{"type", "again"}});
  EXPECT_NE(file().find(R"("type": "again"})"), std::string::npos);
}

TEST_F(EventLogTest, EventsThatAreNotObjectsAreDropped) {
  for (const json& not_an_object : {json::array({1}), json("text"), json(3), json(nullptr)}) record(not_an_object);
  EXPECT_FALSE(testutil::exists(log_path()));
  EXPECT_THROW(line_for(json::array(), system_clock::now()), ValueError);
}

// An event that cannot be written is dropped, and whatever stood in its way stays as it was: a
// folder in the file's place keeps what it holds, a log its user may not write keeps its lines
// (it is neither replaced nor made writable), nothing appears beside it, and a dropped event is
// not written later.
TEST_F(EventLogTest, EventsThatCannotBeWrittenAreDroppedAndDisturbNothing) {
  const std::string folder = home_.path() + "/.korrin";
  core::fsutil::make_dirs(log_path());
  testutil::write_file(log_path() + "/kept", "kept");
  EXPECT_NO_THROW(record({{"type", "dropped"}}));
  ASSERT_TRUE(testutil::exists(log_path() + "/kept"));
  EXPECT_EQ(testutil::read_file(log_path() + "/kept"), "kept");
  EXPECT_EQ(testutil::entries_starting_with(folder, ""), std::vector<std::string>{log_path()});
  core::fsutil::remove_tree(log_path());
  record({{"type", "after"}});
  EXPECT_TRUE(std::regex_match(file(), std::regex(R"(\{"at": "[^"]+", "type": "after"\}\n)"))) << file();

  // A read-only log, written by its owner (root may write any file: the program runs as another
  // user here, who owns the home folder).
  testutil::TempDir home;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(testutil::exit_status_as_nobody([&] {
              ::setenv("HOME", home.path().c_str(), 1);
              record({{"type", "kept"}});
              if (::chmod(log_path().c_str(), 0444) != 0) return 3;
              record({{"type", "dropped"}});
              return 0;
            }),
            0);
  const std::string log = home / ".korrin/event_log.jsonl";
  EXPECT_TRUE(std::regex_match(testutil::read_file(log), std::regex(R"(\{"at": "[^"]+", "type": "kept"\}\n)")))
      << testutil::read_file(log);
  EXPECT_EQ(testutil::entries_starting_with(home / ".korrin", ""), std::vector<std::string>{log});
}

// Each line goes out in one append, so lines far larger than any buffer stay whole while eight
// threads write at once.
TEST_F(EventLogTest, ConcurrentLargeLinesNeverInterleave) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string body(100000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) record({{"t", t}, {"i", i}, {"body", body}});
    });
  for (auto& th : threads) th.join();
  const std::string text = file();
  std::vector<int> count(kThreads, 0);
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
    const json line = json::parse(text.substr(p, nl - p), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << "torn line at byte " << p;
    const int t = line["t"].get<int>();
    EXPECT_EQ(line["body"], std::string(100000 + t, static_cast<char>('a' + t)));
    ++count[t];
  }
  EXPECT_EQ(count, std::vector<int>(kThreads, kEach));
}

// A link planted at the log's name once had each event appended to a file of the link's choosing
// (as root, any file); a hard link did the same.
TEST_F(EventLogTest, NeverAppendsThroughALinkOrToAFileOfSeveralNames) {
  core::fsutil::make_dirs(home_.path() + "/.korrin", 0700);
  testutil::expect_untouched_through_links(log_path(), [] { record({{"type", "x"}}); });
}

// A full disk once left the start of a line in the log, and the next event was merged into it:
// a line that was not JSON, with the next event lost inside it.
TEST_F(EventLogTest, AFullDiskTakesBackALineCutShort) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  const std::string disk = testutil::small_tmpfs("full", 64);
  ASSERT_FALSE(disk.empty());
  testutil::ScopedEnv home("HOME", disk);
  record({{"n", 1}});
  const std::string filler = testutil::fill_up(disk);
  ASSERT_FALSE(filler.empty());
  record({{"n", 2}, {"pad", std::string(12000, 'x')}});  // the rest of the log's one block takes only its start
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  record({{"n", 3}});
  const std::string text = file();
  std::vector<int> seen;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
    const json line = json::parse(text.substr(p, nl - p), nullptr, false);
    ASSERT_TRUE(line.is_object()) << "torn line at byte " << p;
    seen.push_back(line["n"].get<int>());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace core::event_log
