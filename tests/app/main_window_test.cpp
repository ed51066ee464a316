#include "app/main_window.h"

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/paths.h"
#include "platform/toolkit/fake_toolkit.h"
#include "support/test_util.h"

namespace app {
namespace {

using platform::toolkit::FakeToolkit;

// Puts a program path in a temporary folder, so that folder is probed before the executable's.
class ProgramDir : public ::testing::Test {
 protected:
  void SetUp() override { testutil::write_file(dir_ / "Korrin", ""); }
  testutil::TempDir dir_;
  testutil::ScopedProgramPath program_{dir_ / "Korrin"};
  testutil::ScopedHome home_;
};

TEST_F(ProgramDir, ResourcePrefersTheEarlierFolderAndFallsBackToTheLast) {
  // VERSION sits beside the test executable; a copy beside the program path wins.
  const std::string exe_dir = core::fsutil::dirname(core::paths::executable_path());
  EXPECT_EQ(resource("VERSION"), exe_dir + "/VERSION");
  testutil::write_file(dir_ / "VERSION", "9.9.9\n");
  EXPECT_EQ(resource("VERSION"), dir_ / "VERSION");
  // Missing everywhere: the last candidate's path, for the caller to find out on use.
  EXPECT_EQ(resource("ui/dist/index.html"), exe_dir + "/ui/dist/index.html");
  // The build packs the icon beside the executable; a copy beside the program path wins.
  EXPECT_EQ(window_icon(), exe_dir + "/packaging/icons/korrin.png");
  core::fsutil::make_dirs(dir_ / "packaging/icons");
  testutil::write_file(dir_ / "packaging/icons/korrin.png", "png");
  EXPECT_EQ(window_icon(), dir_ / "packaging/icons/korrin.png");
}

TEST_F(ProgramDir, TitleShowsVersionAndEnvironmentOutsideProd) {
  struct Case {
    std::string version, env, title;
  } cases[] = {
      {"1.4.2\n", "dev", "Pellam Desktop 1.4.2 \xE2\x80\x94 DEV"},
      {"1.4.2\n", "stage", "Pellam Desktop 1.4.2 \xE2\x80\x94 STAGE"},
      {"1.4.2\n", "prod", "Pellam Desktop 1.4.2"},
      {"  \n", "prod", "Pellam Desktop"},
      {"1.4.2", "bogus", "Pellam Desktop 1.4.2 \xE2\x80\x94 ?"},
  };
  for (const auto& c : cases) {
    testutil::write_file(dir_ / "VERSION", c.version);
    testutil::write_file(dir_ / "BUILD_ENV", c.env + "\n");
    EXPECT_EQ(window_title(), c.title) << c.env;
  }
}

TEST_F(ProgramDir, MainWindowIsCreatedWithItsSettingsAndLogsEveryLoad) {
  testutil::write_file(dir_ / "VERSION", "1.4.2\n");
  testutil::write_file(dir_ / "BUILD_ENV", "prod\n");
  FakeToolkit toolkit;
  struct NoMethods : core::BridgeObject {
    std::vector<std::string> method_names() const override { return {}; }
    core::json call(const std::string&, const core::json&) override { return nullptr; }
  } api;
  MainWindowInputs inputs{&toolkit, "/opt/korrin/ui/dist/index.html", &api};

  auto window = create_main_window(inputs, /*hidden=*/true);
  const auto& o = window->options();
  EXPECT_EQ(o.title, "Pellam Desktop 1.4.2");
  EXPECT_EQ(o.url, "/opt/korrin/ui/dist/index.html");
  EXPECT_FALSE(o.html.has_value());
  EXPECT_EQ(o.js_api, &api);
  EXPECT_EQ(o.width, 980);
  EXPECT_EQ(o.height, 760);
  EXPECT_EQ(o.min_size, std::make_pair(720, 600));
  EXPECT_EQ(o.background_color, "#1a1a1a");
  EXPECT_TRUE(o.hidden);
  EXPECT_EQ(toolkit.windows().size(), 1u);

  auto fake = toolkit.window(0);
  fake->fire_loaded();  // no address yet
  fake->set_current_url("http://127.0.0.1:4242/index.html");
  fake->fire_loaded();  // a reload logs again
  std::string log = testutil::read_file(home_.path() + "/.korrin/startup.log");
  EXPECT_NE(log.find("  page loaded: None\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  page loaded: http://127.0.0.1:4242/index.html\n"), std::string::npos) << log;

  EXPECT_FALSE(create_main_window(inputs)->options().hidden);
}

}  // namespace
}  // namespace app
