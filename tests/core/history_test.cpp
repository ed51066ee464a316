#include "core/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <numeric>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/record_lock.h"
#include "support/other_instance.h"
#include "support/test_util.h"

namespace core::history {
namespace {

// The file's form of `records` as the JSON library itself spells it (indent 2, ASCII escapes), a
// reading of the form independent of the module's own writer.
std::string form_of(const json& records) { return records.dump(2, ' ', true); }

class HistoryTest : public ::testing::Test {
 protected:
  std::string path() const { return home_.path() + "/.korrin/" + FILE_NAME; }
  std::string file() const { return testutil::read_file(path()); }
  testutil::ScopedHome home_;
};

TEST_F(HistoryTest, FirstRecordStartsTheFileInItsWrittenForm) {
  EXPECT_EQ(load_history(), json::array());
  EXPECT_TRUE(testutil::exists(home_.path() + "/.korrin"));  // a load creates the data folder
  EXPECT_FALSE(testutil::exists(path()));

  record_upload(json::parse(R"({"file": "caf\u00e9 \ud83d\ude00.mp4", "size": 12, "meta": {}, "tags": []})"));
  EXPECT_EQ(file(),
            "[\n"
            "  {\n"
            "    \"file\": \"caf\\u00e9 \\ud83d\\ude00.mp4\",\n"
            "    \"size\": 12,\n"
            "    \"meta\": {},\n"
            "    \"tags\": []\n"
            "  }\n"
            "]");
  record_upload("second");
  record_upload(json::parse(R"([1.5, null])"));
  const std::string tail = "  },\n  \"second\",\n  [\n    1.5,\n    null\n  ]\n]";
  EXPECT_EQ(file().substr(file().size() - tail.size()), tail);
  const json all = load_history();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["file"], "caf\xC3\xA9 \xF0\x9F\x98\x80.mp4");  // read back as recorded
  EXPECT_EQ(all[2], json::parse("[1.5, null]"));
}

// Whatever the file held, the next record leaves exactly the written form of the list it reads as.
TEST_F(HistoryTest, UnusableContentReadsAsEmptyAndUsableContentIsRewrittenInForm) {
  struct {
    std::string content;
    json before;
  } cases[] = {
      {"not json", json::array()},
      {"{\"a\": 1}", json::array()},
      {"5", json::array()},
      {"\"text\"", json::array()},
      {"null", json::array()},
      {"", json::array()},
      {"[\"\xFF\"]", json::array()},  // not UTF-8
      {"[{\"n\":1},2]", json::parse(R"([{"n": 1}, 2])")},  // an array written some other way
      {"[\n  1\n]\n", json::array({1})},
  };
  load_history();  // makes the data folder
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    testutil::write_file(path(), c.content);
    EXPECT_EQ(load_history(), c.before);
    record_upload({{"n", 3}});
    json after = c.before;
    after.push_back({{"n", 3}});
    EXPECT_EQ(file(), form_of(after));
  }
}

// Nested deeper than any file is read: as unusable as text that is not JSON, and the next record
// starts the list anew. Each case is read in a child, so a reader that went that deep fails this
// test instead of taking the whole test program down.
TEST_F(HistoryTest, ContentNestedTooDeepReadsAsEmpty) {
  // A list written in the form, nested one level deeper than any file is read.
  json too_deep = json::array();
  for (int i = 1; i <= core::json_text::MAX_DEPTH; ++i) {
    json outer = json::array();
    outer.push_back(std::move(too_deep));
    too_deep = std::move(outer);
  }
  const std::string cases[] = {
      "[{\"file\": \"a.mp4\", \"deep\": " + testutil::nested_json(200000) + "}]",
      written_form(too_deep),
  };
  load_history();  // makes the data folder
  for (const auto& content : cases) {
    SCOPED_TRACE(content.substr(0, 80));
    testutil::write_file(path(), content);
    const int status = testutil::exit_status_in_child([] {
      if (load_history() != json::array()) return 1;
      record_upload({{"n", 3}});
      return 0;
    });
    EXPECT_EQ(status, 0) << (status == 1 ? "read as a list" : "the read did not come back");
    const std::string after = file();
    EXPECT_TRUE(after == "[\n  {\n    \"n\": 3\n  }\n]") << after.substr(0, 80);
  }
}

TEST_F(HistoryTest, ClearAndSave) {
  clear_history();  // no file: nothing to do
  record_upload(1);
  clear_history();
  EXPECT_FALSE(testutil::exists(path()));
  EXPECT_EQ(load_history(), json::array());
  save_history(json::array());
  EXPECT_EQ(file(), "[]");
  EXPECT_EQ(load_history(), json::array());
  record_upload(2);
  EXPECT_EQ(file(), "[\n  2\n]");
}

TEST_F(HistoryTest, ConcurrentRecordsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) record_upload({{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  const json all = load_history();
  ASSERT_EQ(all.size(), 200u);
  // Each thread's records in its own order.
  std::vector<int> next(8, 0);
  for (const auto& r : all) EXPECT_EQ(r["i"].get<int>(), next[r["t"].get<int>()]++);
}

// Folders and files that cannot be used: every operation returns normally, and a record that was
// already there is never lost by a write that could not be made.
TEST_F(HistoryTest, UnusablePlacesAreSilent) {
  {
    // The home "folder" is a file: the data folder cannot be made.
    testutil::TempDir dir;
    testutil::write_file(dir / "home", "");
    testutil::ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(load_history(), json::array());
    record_upload(1);
    clear_history();
    save_history(json::array({1}));
  }
  {
    // A folder where the file should be: nothing reads, nothing replaces it.
    core::fsutil::make_dirs(path());
    record_upload(1);
    EXPECT_EQ(load_history(), json::array());
    clear_history();
    EXPECT_TRUE(testutil::exists(path()));
    ::rmdir(path().c_str());
  }
}

TEST_F(HistoryTest, RewritesLeaveNoTemporaryFiles) {
  for (int i = 0; i < 5; ++i) record_upload(i);
  DIR* d = ::opendir((home_.path() + "/.korrin").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{FILE_NAME, std::string(FILE_NAME) + record_lock::SUFFIX}));
}

// Two instances sharing one home (a network home used from two machines, or two network
// namespaces) record at once: every record that either was told it made is in the file, each
// process's in its own order.
TEST_F(HistoryTest, RecordsOfTwoProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 2, kPerProcess = 400;
  load_history();  // makes the data folder
  std::vector<std::function<int()>> recorders;
  for (int p = 0; p < kProcesses; ++p)
    recorders.push_back([p] {
      for (int i = 0; i < kPerProcess; ++i) record_upload({{"p", p}, {"i", i}});
      return 0;
    });
  EXPECT_EQ(testutil::exit_statuses_at_once(recorders), std::vector<int>(kProcesses, 0));
  // Each process's records as they lie in the file.
  std::vector<std::vector<int>> kept(kProcesses);
  for (const auto& r : load_history()) kept[r["p"].get<int>()].push_back(r["i"].get<int>());
  std::vector<int> all(kPerProcess);
  std::iota(all.begin(), all.end(), 0);
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_TRUE(kept[p] == all) << "process " << p << ": " << kPerProcess - static_cast<int>(kept[p].size()) << " of "
                                << kPerProcess << " records lost";
}

// While another process holds the history's lock (in the middle of a change of its own), a change
// here neither touches the file nor returns; then it works on what that process left.
TEST_F(HistoryTest, ChangesWaitForAnotherProcessHoldingTheLock) {
  load_history();  // makes the data folder
  const std::string one = written_form(json::array({1})), two = written_form(json::array({1, 2}));
  // The file afterwards (nullopt: none).
  const auto now_holds = [this](std::optional<json> records) {
    return [this, records] {
      const std::optional<std::string> text =
          testutil::exists(path()) ? std::optional(file()) : std::nullopt;
      EXPECT_EQ(text, records ? std::optional(written_form(*records)) : std::nullopt);
    };
  };
  const testutil::HeldChange cases[] = {
      {"record", one, two, [] { record_upload(3); }, now_holds(json::array({1, 2, 3}))},
      {"record into a history the other cleared", one, std::nullopt, [] { record_upload(3); },
       now_holds(json::array({3}))},
      {"clear", one, two, [] { clear_history(); }, now_holds(std::nullopt)},
      {"save", one, two, [] { save_history(json::array({7})); }, now_holds(json::array({7}))},
  };
  for (const auto& c : cases) testutil::expect_change_waits_for_holder(path(), c);
}

// On a file system that keeps no locks, records are still written, under this process's own lock,
// and the log says so once (a process of its own, as the line is said once per process).
TEST_F(HistoryTest, RecordsAreKeptWhereNoLockCanBeHad) {
  const int status = testutil::exit_status_without_locks([] {
    record_upload(1);
    record_upload(2);
    clear_history();
    record_upload(3);
    return load_history() == json::array({3}) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const std::string log = testutil::read_file(paths::diag_log_path());
  const std::string line =
      "[records] records are written without a lock between processes here (OSError('cannot lock " + path() +
      record_lock::SUFFIX +
      ": No locks available')); a change that another instance sharing this home makes at the same time may be lost";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said more than once";
}

// A child records uploads in a loop and reports each call that returned; it is killed at random
// moments, mid-write included. After every kill the file must parse and hold every reported record.
// A killed process loses nothing the kernel has accepted, so what is tested does not depend on the
// disk: the history lives in memory-backed storage here, where flushing costs nothing.
TEST_F(HistoryTest, KilledWritersNeverTearTheHistory) {
  constexpr int kKills = 200;
  std::optional<testutil::ScopedEnv> shm_tmp;
  if (testutil::exists("/dev/shm")) shm_tmp.emplace("TMPDIR", "/dev/shm");
  testutil::TempDir dir;
  shm_tmp.reset();
  testutil::ScopedEnv home("HOME", dir.path());
  const std::string path = dir / ".korrin/upload_history.json";
  auto file = [&] { return testutil::read_file(path); };
  std::mt19937 rng(20240501);
  int confirmed = 0;  // records 0..confirmed-1 returned in some child
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int first = confirmed;
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const std::string pad(100 + first % 400, 'x');
      for (int n = first;; ++n) {
        record_upload({{"n", n}, {"pad", pad}});
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Once the child has one record in, it is killed within about the time one record took, so
    // kills spread over its writes whatever the machine's speed.
    int n = 0;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the child recorded nothing";
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    confirmed = n + 1;
    const auto one_record = std::chrono::steady_clock::now() - started;
    std::this_thread::sleep_for(one_record * static_cast<int>(rng() % 1000) / 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    while (::read(fds[0], &n, sizeof n) == sizeof n) confirmed = n + 1;
    ::close(fds[0]);

    const json all = json::parse(file(), nullptr, false);
    ASSERT_TRUE(all.is_array()) << "torn after kill " << kill_no;
    ASSERT_EQ(file(), form_of(all));
    // Every returned record is there, in order; at most the one whose call was cut short follows.
    ASSERT_GE(all.size(), static_cast<size_t>(confirmed)) << "lost after kill " << kill_no;
    ASSERT_LE(all.size(), static_cast<size_t>(confirmed) + 1);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]["n"], i);
    confirmed = static_cast<int>(all.size());
  }
  // How many kills fell inside a write (each of those leaves its temporary file until the next
  // start removes it), for the record only: where the kills fall is up to the machine.
  const size_t cut_writes = testutil::entries_starting_with(dir / ".korrin", "upload_history.json.tmp.").size();
  RecordProperty("records", confirmed);
  RecordProperty("kills_inside_a_write", static_cast<int>(cut_writes));
}

}  // namespace
}  // namespace core::history
