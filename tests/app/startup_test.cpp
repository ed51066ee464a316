// How a launch reads its command line: which argument is a callback to hand over, in which form.
#include "app/startup.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace app {
namespace {

using Args = std::vector<std::string>;
using Found = std::optional<std::string>;

TEST(CommandLine, FindersTakeTheFirstArgumentOfTheirKindInTheFormItIsUsed) {
  const struct {
    Args args;
    Found apple, tesla, reset;
  } cases[] = {
      {{"/opt/Korrin"}, {}, {}, {}},
      // The program path is never examined.
      {{"signinwithapple://callback?code=a"}, {}, {}, {}},
      {{"pellam://app-open?auth=t"}, {}, {}, {}},
      // The Apple URL is taken as it is, never decoded; the first one wins.
      {{"K", "--flag", "signinwithapple://callback%3Fcode%3Da", "signinwithapple://second"},
       "signinwithapple://callback%3Fcode%3Da", {}, {}},
      {{"K", "SIGNINWITHAPPLE://callback?code=a"}, {}, {}, {}},
      // A Tesla return is tested and given in its normalized form.
      {{"K", "pellam://app-open?auth=t"}, {}, "pellam://app-open?auth=t", {}},
      {{"K", "pellam://app-open%3Fauth%3Dt"}, {}, "pellam://app-open?auth=t", {}},
      {{"K", "pellam://app-open?foo=1", "pellam://app-open?auth=second"}, {}, "pellam://app-open?auth=second", {}},
      // Neither: an empty auth and no oid= (a normal launch).
      {{"K", "pellam://app-open?auth="}, {}, {}, {}},
      // The prefix is tested on the argument as given.
      {{"K", "pellam%3A//app-open?auth=t", "xpellam://app-open?auth=t"}, {}, {}, {}},
      // oid makes it a reset link, whatever else it holds.
      {{"K", "pellam://app-open?auth=t&oid=1"}, {}, {}, "pellam://app-open?auth=t&oid=1"},
      {{"K", "pellam://app-open?oid=1&resetPassCode=2&username=a%2540b.example"},
       {}, {}, "pellam://app-open?oid=1&resetPassCode=2&username=a@b.example"},
      // A query left encoded one or two levels too deep by a mail client's link wrapping.
      {{"K", "pellam://app-open?oid%3D1"}, {}, {}, "pellam://app-open?oid=1"},
      {{"K", "pellam://app-open%253Foid%253D1%2526resetPassCode%253D2"}, {}, {}, "pellam://app-open?oid=1&resetPassCode=2"},
      // Encoded three times over is decoded; four times is past the normalizer's bound.
      {{"K", "pellam://app-open?oid%25253D1"}, {}, {}, "pellam://app-open?oid=1"},
      {{"K", "pellam://app-open?oid%2525253D1"}, {}, {}, {}},
      // Each finder looks on its own: the launch's order decides which one acts.
      {{"K", "pellam://app-open?auth=t", "signinwithapple://callback?code=a", "pellam://app-open?oid=9"},
       "signinwithapple://callback?code=a", "pellam://app-open?auth=t", "pellam://app-open?oid=9"},
      // Bytes that are not UTF-8 are carried, not refused.
      {{"K", "pellam://app-open?auth=\xFF\xFE"}, {}, "pellam://app-open?auth=\xFF\xFE", {}},
  };
  for (const auto& c : cases) {
    const std::string where = core::text::list_form(c.args);
    EXPECT_EQ(pending_apple_callback_url(c.args), c.apple) << where;
    EXPECT_EQ(pending_tesla_callback_url(c.args), c.tesla) << where;
    EXPECT_EQ(pending_reset_password_url(c.args), c.reset) << where;
  }
}

// The arguments as the kernel lays them out (one block, each ended by a zero byte, which is what
// /proc/<pid>/cmdline shows), with argv pointing into it.
struct ArgBlock {
  explicit ArgBlock(const Args& args) {
    for (const auto& a : args) block += a + '\0';
    size_t at = 0;
    for (const auto& a : args) {
      argv.push_back(block.data() + at);
      at += a.size() + 1;
    }
    argv.push_back(nullptr);
    argc = static_cast<int>(args.size());
  }
  Args left() const { return Args(argv.begin(), argv.begin() + argc); }
  std::string block;
  std::vector<char*> argv;
  int argc = 0;
};

TEST(CommandLine, CallbackUrlsAreWipedFromTheArgumentsOnceRead) {
  const struct {
    Args args;
    Args left;
  } cases[] = {
      {{"/opt/Korrin"}, {"/opt/Korrin"}},
      {{"/opt/Korrin", "pellam://app-open?oid=1&resetPassCode=SECRET1"}, {"/opt/Korrin"}},
      {{"K", "--flag", "pellam://app-open%3Foid%3D1%26resetPassCode%3DSECRET1", "-platform", "offscreen",
        "signinwithapple://callback?code=SECRET2", "pellam://app-open?auth=SECRET3"},
       {"K", "--flag", "-platform", "offscreen"}},
      // Only what the finders look at: other schemes and spellings stay, as the finders leave them.
      {{"K", "pellam://other", "SIGNINWITHAPPLE://x", "--apply-update", "/tmp/u.tar.gz"},
       {"K", "pellam://other", "SIGNINWITHAPPLE://x", "--apply-update", "/tmp/u.tar.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::text::list_form(c.args));
    ArgBlock args(c.args);
    const size_t size = args.block.size();
    scrub_callback_arguments(args.argc, args.argv.data());
    EXPECT_EQ(args.left(), c.left);
    EXPECT_EQ(args.argv[args.argc], nullptr);
    // The block keeps its size; every byte of a callback URL is zero now.
    ASSERT_EQ(args.block.size(), size);
    for (const char* secret : {"SECRET", "app-open", "signinwithapple:"})
      EXPECT_EQ(args.block.find(secret), std::string::npos) << secret;
    std::string kept;
    for (const auto& a : c.left) kept += a;
    std::string block_text;
    for (char ch : args.block)
      if (ch) block_text += ch;
    EXPECT_EQ(block_text, kept);
  }
  int none = 0;
  char* empty[] = {nullptr};
  scrub_callback_arguments(none, empty);
  EXPECT_EQ(none, 0);
}

TEST(CommandLine, StartLineShowsTheArgumentsInListForm) {
  const std::string line = start_line({"/opt/Korrin", "it's", "a\nb", "\xFF"});
  EXPECT_EQ(line.rfind("start argv=['/opt/Korrin', \"it's\", 'a\\nb', '\\udcff'] cxx=g++-", 0), 0u) << line;
  EXPECT_NE(line.find(" platform=Linux-"), std::string::npos) << line;
  // frozen= is checked where it can be told: False in the build tree (Launch.*), True for an
  // installed copy (korrin_e2e).
}

TEST(StartupFailure, TraceNamesTheErrorThenTheStep) {
  EXPECT_EQ(failure_trace(core::OSError(2, "cannot write x"), "starting the callback relay"),
            "OSError('cannot write x')\n  while starting the callback relay");
  EXPECT_EQ(failure_trace(std::runtime_error("boom"), ""), "RuntimeError('boom')");
}

// Where neither the kernel's socket diagnostics nor its tables can be read, nothing tells who holds
// the lock's port: the start is taken for a duplicate of our own running instance, not refused.
TEST(LockRefusal, AHolderNothingCanTellIsTakenForOurOwnInstance) {
  const testutil::TempDir no_tables;
  EXPECT_EQ(lock_refusal(testutil::free_port(), no_tables.path()), std::nullopt);
  EXPECT_NE(testutil::read_file(core::paths::diag_log_path()).find(std::string("  ") + LOCK_HOLDER_UNKNOWN + "\n"),
            std::string::npos);
  // With tables, a port nothing listens on is no instance of ours.
  const auto refusal = lock_refusal(testutil::free_port());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("is held by something that is not a running instance of this user"), std::string::npos);
}

}  // namespace
}  // namespace app
