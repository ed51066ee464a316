// The desktop entry that registers the program for its two URL schemes, tried as the desktop uses
// it: installed into a fresh data folder, indexed, and opened with the real xdg-open, which must
// start `Korrin <url>`, here a stand-in that forwards the URL to this process's relay as the
// program's second instance does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fsutil.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "support/test_util.h"

namespace {

const std::string kEntry = std::string(KORRIN_SOURCE_DIR) + "/packaging/korrin.desktop";

TEST(DesktopEntry, IsValid) {
  auto r = testutil::run({"desktop-file-validate", kEntry});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(DesktopEntry, HandsBothSchemesToTheProgram) {
  testutil::ScopedHome home;
  testutil::TempDir dir;
  core::fsutil::make_dirs(dir / "data/applications");
  core::fsutil::make_dirs(dir / "bin");
  testutil::write_file(dir / "data/applications/korrin.desktop", testutil::read_file(kEntry));
  ASSERT_EQ(testutil::run({"update-desktop-database", dir / "data/applications"}).status, 0);
  testutil::write_file(dir / "bin/Korrin",
                       "#!/bin/sh\nexec '" + std::string(KORRIN_BIN_DIR) + "/korrin_forward_callback' \"$@\"\n");
  ASSERT_EQ(::chmod((dir / "bin/Korrin").c_str(), 0755), 0);

  namespace ob = core::oauth_bridge;
  ob::detail::reset_for_tests();
  ob::start_callback_relay();
  const std::vector<std::string> desktop = {
      "HOME=" + home.path(), "DISPLAY=:99", "PATH=" + (dir / "bin") + ":/usr/bin:/bin", "XDG_DATA_HOME=" + (dir / "data"),
      "XDG_DATA_DIRS=" + (dir / "none"), "XDG_CONFIG_HOME=" + (dir / "config"), "XDG_CURRENT_DESKTOP=",
      "DESKTOP_SESSION=", "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "BROWSER="};
  const std::string apple = "signinwithapple://callback?code=d1&state=s'1#id_token=$(id)";
  const std::string reset = "pellam://app-open?oid=o1&resetPassCode=r1&username=u%40x";
  for (const auto& url : {apple, reset}) {
    auto r = testutil::run({"/usr/bin/xdg-open", url}, desktop);
    EXPECT_EQ(r.status, 0) << url << "\n" << r.out << r.err;
  }
  {
    std::lock_guard<std::mutex> lock(ob::detail::apple_slot().lock);
    EXPECT_EQ(ob::detail::apple_slot().url.value_or("(none)"), apple);
  }
  EXPECT_EQ(ob::wait_for_reset_password_callback(0)["params"]["oid"], "o1");
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  EXPECT_NE(log.find("delivered callback: \"signinwithapple://callback?code=***&state=s'1#id_token=***\""),
            std::string::npos)
      << log;
  ob::stop_callback_relay();
}

}  // namespace
