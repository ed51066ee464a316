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
                           std::string(KORRIN_BIN_DIR) + "/BUILD_ENV", bin}).status, 0);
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
}

}  // namespace
