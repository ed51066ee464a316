#include "core/deletion_pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>

#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "support/other_instance.h"
#include "support/test_util.h"

namespace core::deletion_pending {
namespace {

// The module's clock pinned for the scope: a flag's age is then exactly what the test says,
// however long the machine takes between writing a flag and reading it.
class PinnedClock {
 public:
  explicit PinnedClock(double now) : now_(now), previous_(set_clock([this] { return now_.load(); })) {}
  ~PinnedClock() { set_clock(std::move(previous_)); }

 private:
  std::atomic<double> now_;
  Clock previous_;
};

constexpr double kNow = 1714550400.123456;  // 2024-05-01 08:00:00.123456 UTC

class DeletionPendingTest : public ::testing::Test {
 protected:
  std::string path() const { return home_.path() + "/.korrin/" + FILE_NAME; }
  void write_flag(const std::string& text) {
    core::fsutil::make_dirs(home_.path() + "/.korrin");
    testutil::write_file(path(), text);
  }
  testutil::ScopedHome home_;
};

TEST_F(DeletionPendingTest, SetThenGetAnswersTheUserAndKeepsTheStampInside) {
  EXPECT_EQ(get_deletion_pending(), nullptr);
  clear_deletion_pending();  // nothing to clear
  set_deletion_pending("ana");
  EXPECT_EQ(get_deletion_pending().dump(), R"({"username":"ana"})");
  // Stamped with the wall clock.
  const std::string text = testutil::read_file(path());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"username": "ana", "at": 1\d{9}\.\d+\})"))) << text;
  EXPECT_NEAR(json::parse(text)["at"].get<double>(), text::epoch_seconds_now(), 60);

  // The file as the flag's form spells it: the stamp as the number it is, the user's text with
  // \u escapes; read back unchanged.
  PinnedClock clock(kNow);
  set_deletion_pending("ana");
  EXPECT_EQ(testutil::read_file(path()), R"({"username": "ana", "at": 1714550400.123456})");
  set_deletion_pending("b\xC3\xA9la \xF0\x9F\x90\xBB");
  EXPECT_EQ(testutil::read_file(path()), R"({"username": "b\u00e9la \ud83d\udc3b", "at": 1714550400.123456})");
  EXPECT_EQ(get_deletion_pending()["username"], "b\xC3\xA9la \xF0\x9F\x90\xBB");
  clear_deletion_pending();
  EXPECT_FALSE(testutil::exists(path()));
  EXPECT_EQ(get_deletion_pending(), nullptr);
}

// A flag's age decides; an undated one is as good as expired. Either is deleted when read.
TEST_F(DeletionPendingTest, ExpiredAndUndatedFlagsAreDeletedWhenRead) {
  PinnedClock clock(kNow);
  auto aged = [](double age) { return numfmt::shortest(kNow - age); };
  struct {
    std::string at;  // the "at" member's JSON text, or empty for none
    bool pending;
  } cases[] = {
      {aged(604799), true},
      {aged(604799.99), true},
      {aged(604800), false},
      {aged(604800.01), false},
      {aged(-86400), true},  // the future is fresh
      {"", false},
      {"\"1714550400\"", false},
      {"null", false},
      {"true", false},
      {"false", false},
  };
  for (const auto& c : cases) {
    const std::string& at = c.at;
    SCOPED_TRACE(at);
    write_flag(at.empty() ? R"({"username": "u"})" : R"({"username": "u", "at": )" + at + "}");
    EXPECT_EQ(get_deletion_pending(), c.pending ? json({{"username", "u"}}) : json(nullptr));
    EXPECT_EQ(testutil::exists(path()), c.pending);
  }
}

TEST_F(DeletionPendingTest, FlagsWithoutAUserReadAsNothingAndStay) {
  const std::string cases[] = {
      R"({"username": "", "at": 1e12})", R"({"at": 1e12})", R"({"username": 7, "at": 1e12})",
      R"(["u", 1e12])", "not json", "",
      // Unreadable as a whole, whatever its user: nested too deep, a number no double holds.
      R"({"username": "u", "at": )" + testutil::nested_json(200000) + "}", R"({"username": "u", "at": 1e400})",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 60));
    write_flag(c);
    EXPECT_EQ(get_deletion_pending(), nullptr);
    EXPECT_EQ(testutil::read_file(path()), c);
  }
  set_deletion_pending("a");  // a set replaces whatever was there
  set_deletion_pending("b");
  EXPECT_EQ(get_deletion_pending(), json({{"username", "b"}}));
}

TEST_F(DeletionPendingTest, MakesTheDataFolder) {
  for (int op = 0; op < 3; ++op) {
    testutil::ScopedHome fresh;
    if (op == 0) set_deletion_pending("u");
    if (op == 1) {
      EXPECT_EQ(get_deletion_pending(), nullptr);
    }
    if (op == 2) clear_deletion_pending();
    EXPECT_TRUE(testutil::exists(fresh.path() + "/.korrin")) << op;
  }
}

// The data folder is made, never the home folder it goes in: without one (missing, or a file in
// its place) a set keeps nothing, no operation fails its caller, and nothing is made.
TEST_F(DeletionPendingTest, WithoutAHomeFolderNothingIsKeptOrMade) {
  testutil::TempDir dir;
  testutil::write_file(dir / "file", "home");
  for (const std::string& home : {dir / "missing", dir / "file"}) {
    SCOPED_TRACE(home);
    testutil::ScopedEnv env("HOME", home);
    EXPECT_NO_THROW(set_deletion_pending("u"));
    EXPECT_EQ(get_deletion_pending(), nullptr);
    EXPECT_NO_THROW(clear_deletion_pending());
  }
  EXPECT_FALSE(testutil::exists(dir / "missing"));
  EXPECT_EQ(testutil::read_file(dir / "file"), "home");
}

// While another instance sharing this home holds the flag's lock (in the middle of setting a flag
// of its own), an operation here neither touches the file nor returns; then it works on the flag
// that instance left. A get that read an expired flag before the other set its own once deleted
// the new flag with the old.
TEST_F(DeletionPendingTest, OperationsWaitForAnotherProcessHoldingTheLock) {
  PinnedClock clock(kNow);
  const std::string expired = written_form("old", kNow - EXPIRY_SECONDS - 1), others = written_form("bo", kNow - 10);
  write_flag(expired);
  json answer = "(no answer)";
  const auto now_holds = [this](std::optional<std::string> flag) {
    return [this, flag] {
      EXPECT_EQ(testutil::exists(path()) ? std::optional(testutil::read_file(path())) : std::nullopt, flag);
    };
  };
  const testutil::HeldChange cases[] = {
      {"get", expired, others, [&] { answer = get_deletion_pending(); },
       [&] {
         EXPECT_EQ(answer, json({{"username", "bo"}}));
         now_holds(others)();
       }},
      {"set", expired, others, [] { set_deletion_pending("cy"); }, now_holds(written_form("cy", kNow))},
      {"clear", expired, others, [] { clear_deletion_pending(); }, now_holds(std::nullopt)},
  };
  for (const auto& c : cases) testutil::expect_change_waits_for_holder(path(), c);
}

}  // namespace
}  // namespace core::deletion_pending
