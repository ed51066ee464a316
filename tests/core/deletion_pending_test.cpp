#include "core/deletion_pending.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "support/test_util.h"

namespace core::deletion_pending {
namespace {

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
  const std::string text = testutil::read_file(path());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"username": "ana", "at": 1\d{9}\.\d+\})"))) << text;
  // The stamp reads back as the very number written.
  const double at = json::parse(text)["at"].get<double>();
  EXPECT_EQ(written_form("ana", at), text);
  EXPECT_NEAR(at, text::epoch_seconds_now(), 60);

  set_deletion_pending("b\xC3\xA9la \xF0\x9F\x90\xBB");
  EXPECT_EQ(testutil::read_file(path()).rfind(R"({"username": "b\u00e9la \ud83d\udc3b", "at": )", 0), 0u);
  EXPECT_EQ(get_deletion_pending()["username"], "b\xC3\xA9la \xF0\x9F\x90\xBB");
  clear_deletion_pending();
  EXPECT_FALSE(testutil::exists(path()));
  EXPECT_EQ(get_deletion_pending(), nullptr);
}

// A flag's age decides; an undated one is as good as expired. Either is deleted when read.
TEST_F(DeletionPendingTest, ExpiredAndUndatedFlagsAreDeletedWhenRead) {
  // The age is taken just before the flag is written, so the case holds however slow the machine.
  auto aged = [](double age) { return numfmt::shortest(text::epoch_seconds_now() - age); };
  struct {
    std::function<std::string()> at;  // the "at" member's JSON text, or empty for none
    bool pending;
  } cases[] = {
      {[&] { return aged(604799); }, true},
      {[&] { return aged(604800); }, false},
      {[&] { return aged(-86400); }, true},  // the future is fresh
      {[] { return ""; }, false},
      {[] { return "\"1714550400\""; }, false},
      {[] { return "null"; }, false},
      {[] { return "true"; }, false},
      {[] { return "false"; }, false},
  };
  for (const auto& c : cases) {
    const std::string at = c.at();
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

TEST_F(DeletionPendingTest, MakesTheDataFolderAndIsSilentWhereItCannot) {
  for (int op = 0; op < 3; ++op) {
    testutil::ScopedHome fresh;
    if (op == 0) set_deletion_pending("u");
    if (op == 1) EXPECT_EQ(get_deletion_pending(), nullptr);
    if (op == 2) clear_deletion_pending();
    EXPECT_TRUE(testutil::exists(fresh.path() + "/.korrin")) << op;
  }
  testutil::TempDir dir;
  testutil::write_file(dir / "home", "");
  testutil::ScopedEnv home("HOME", dir / "home");
  set_deletion_pending("u");
  EXPECT_EQ(get_deletion_pending(), nullptr);
  clear_deletion_pending();
}

}  // namespace
}  // namespace core::deletion_pending
