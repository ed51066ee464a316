// The real program, started as a user starts it: it opens the test page in its main window, the
// page exercises the bridge, closes its window, and the program ends with status 0. Runs in a
// network namespace of its own (root only), since the program's lock is a fixed loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "support/test_util.h"

namespace {

TEST(Korrin, OpensThePageRunsTheBridgeAndEndsWhenTheLastWindowCloses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::TempDir dir;
  const std::string bin = dir / "bin";
  core::fsutil::make_dirs(bin + "/ui");
  ASSERT_EQ(testutil::run({"/bin/cp", KORRIN_EXE, std::string(KORRIN_BIN_DIR) + "/VERSION",
                           std::string(KORRIN_BIN_DIR) + "/BUILD_ENV", std::string(KORRIN_BIN_DIR) + "/cacert.pem", bin}).status, 0);
  ASSERT_EQ(testutil::run({"/bin/cp", "-r", KORRIN_FIXTURE_BUNDLE, bin + "/ui/dist"}).status, 0);
  testutil::write_file(bin + "/ui/dist/autoclose.json", "{\"delay_ms\": 200}");
  core::fsutil::make_dirs(dir / "home");

  auto r = testutil::run({"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"", bin + "/Korrin"},
                         {"HOME=" + (dir / "home"), "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1"});
  std::string log = testutil::read_file(dir / "home/.korrin/startup.log");
  EXPECT_EQ(r.status, 0) << r.err << log;

  const std::string in_order[] = {
      "  start argv=['" + bin + "/Korrin']",
      "  mime types before pin: {'.js': ",
      "  ui bundle: " + bin + "/ui/dist/index.html exists=True\n",
      "  window created; starting event loop\n",
      "[webview] WARNING js: korrin-test: korrinready received; ready=true",
      "[webview] WARNING js: korrin-test: unknown method rejected: true (unknown method 'no_such_method')",
      "  page loaded: http://127.0.0.1:",
      "  event loop exited cleanly\n",
  };
  size_t at = 0;
  for (const auto& want : in_order) {
    size_t found = log.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  // The page's harmless calls reached the real bridge object and its own log line the log.
  EXPECT_NE(log.find("  [oauth_bridge] [frontend] bridge test page: harmless calls running\n"), std::string::npos) << log;
  const auto answered = log.find("korrin-test: harmless calls answered: ");
  ASSERT_NE(answered, std::string::npos) << log;
  const std::string counts = log.substr(answered + 38, log.find(' ', answered + 38) - answered - 38);
  EXPECT_NE(log.find("answered: " + counts + " of " + counts + " "), std::string::npos) << log;
}

// Without a page bundle the program still starts: the bundle line says so and the window opens.
TEST(Korrin, MissingPageBundleIsOnlyLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::TempDir dir;
  const std::string bin = dir / "bin";
  core::fsutil::make_dirs(bin);
  ASSERT_EQ(testutil::run({"/bin/cp", KORRIN_EXE, std::string(KORRIN_BIN_DIR) + "/cacert.pem", bin}).status, 0);
  core::fsutil::make_dirs(dir / "home");
  // No page will close the window: end the program once the window is up.
  auto r = testutil::run({"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                          "ip link set lo up && \"$0\" & pid=$!; "
                          "for i in $(seq 1 100); do grep -q 'starting event loop' \"$HOME/.korrin/startup.log\" 2>/dev/null && break; sleep 0.1; done; "
                          "kill $pid; wait $pid; exit 0",
                          bin + "/Korrin"},
                         {"HOME=" + (dir / "home"), "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1"});
  const std::string log = testutil::read_file(dir / "home/.korrin/startup.log");
  EXPECT_NE(log.find("  ui bundle: " + bin + "/ui/dist/index.html exists=False\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  window created; starting event loop\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("STARTUP FAILED"), std::string::npos) << log;
}

}  // namespace
