// The shell's side of self-update that runs without the program: finding the offline update's
// file on the command line. The offline update itself and the update check run in the real
// program (tests/platform/update_e2e_test.cpp).
#include "app/self_update.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(PendingApplyUpdatePath, TheArgumentAfterTheFirstExactOption) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::optional<std::string> path;
  } cases[] = {
      {{"Korrin"}, std::nullopt},
      {{"Korrin", "--apply-update", "u.tar.gz"}, "u.tar.gz"},
      {{"Korrin", "--apply-update", "a.tar.gz", "--apply-update", "b.tar.gz"}, "a.tar.gz"},
      {{"Korrin", "--apply-update"}, std::nullopt},                       // last: as if absent
      {{"Korrin", "--apply-update=u.tar.gz"}, std::nullopt},              // joined form not recognised
      {{"--apply-update", "x"}, std::nullopt},                            // the program path is not examined
      {{"Korrin", "signinwithapple://cb", "--apply-update", ""}, ""},     // verbatim, even empty
      {{"Korrin", "--apply-update", "--apply-update"}, "--apply-update"},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_apply_update_path(c.args), c.path) << c.args.size();
}

}  // namespace
}  // namespace app
