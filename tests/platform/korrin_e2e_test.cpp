// The real program, started as a user starts it: it opens the test page in its main window, the
// page exercises the bridge, closes its window, and the program ends with status 0. Runs in a
// network namespace of its own (root only), since the program's lock is a fixed loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/installed_program.h"

namespace {

TEST(Korrin, OpensThePageRunsTheBridgeAndEndsWhenTheLastWindowCloses) {
  if (!testutil::can_use_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"VERSION", "BUILD_ENV", "cacert.pem"}, KORRIN_FIXTURE_BUNDLE);
  ASSERT_TRUE(korrin.ok());
  const std::string bin = korrin.bin();
  // The page reports failures on its console with secrets in them, as pages do.
  testutil::write_file(bin + "/ui/dist/autoclose.json", R"({"delay_ms": 200, "console_errors": [
      "login failed {\n  \"password\":\n  \"PAGEsecret1\"\n}",
      "request Authorization: Basic UEFHRXNlY3JldDI=",
      "token eyJhbGciOiJIUzI1NiJ9.eyJQQUdFc2VjcmV0MyI6MX0.c2ln expired",
      "db postgres://bo:PAGEsecret4@db.example/app, cookie Sessionid=PAGEsecret5; Path=/"]})");

  // "--apply-update" with no file after it is no offline update: a normal launch.
  auto r = korrin.run({korrin.exe(), "--apply-update"});
  const std::string log = korrin.log();
  EXPECT_EQ(r.status, 0) << r.err << log;

  // Installed outside a build tree, it is a packaged build.
  const size_t start = log.find("  start argv=");
  ASSERT_NE(start, std::string::npos) << log;
  const std::string start_line = log.substr(start, log.find('\n', start) - start);
  EXPECT_TRUE(start_line.ends_with(" frozen=True")) << start_line;
  EXPECT_TRUE(testutil::in_order(log, {
      "  start argv=['" + bin + "/Korrin', '--apply-update']",
      "  mime types before pin: {'.js': ",
      "  [oauth_bridge] callback relay listening on 127.0.0.1:",
      "  ui bundle: " + bin + "/ui/dist/index.html exists=True\n",
      "  window created; starting event loop\n",
      "[webview] WARNING js: korrin-test: korrinready received; ready=true",
      "[webview] WARNING js: korrin-test: unknown method rejected: true (unknown method 'no_such_method')",
      "  event loop exited cleanly\n",
  }));
  // The load-finished signal races the page's own first script lines, so it is only placed
  // between the window's start and the loop's end.
  const size_t created = log.find("  window created; starting event loop\n");
  const size_t loaded = log.find("  page loaded: http://127.0.0.1:");
  EXPECT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(created, loaded) << log;
  EXPECT_LT(loaded, log.find("  event loop exited cleanly\n")) << log;
  // The page's harmless calls reached the real bridge object and its own log line the log.
  EXPECT_NE(log.find("  [oauth_bridge] [frontend] bridge test page: harmless calls running\n"), std::string::npos) << log;
  const auto answered = log.find("korrin-test: harmless calls answered: ");
  ASSERT_NE(answered, std::string::npos) << log;
  const std::string counts = log.substr(answered + 38, log.find(' ', answered + 38) - answered - 38);
  EXPECT_NE(log.find("answered: " + counts + " of " + counts + " "), std::string::npos) << log;
  // Its console errors reached the log, one line each, with every secret masked.
  EXPECT_TRUE(testutil::in_order(log, {
      R"(  [webview] ERROR js: login failed {\n  "password":\n  "***"\n} ()",
      "  [webview] ERROR js: request Authorization: ***\n",  // a header's value: the rest of its line
      "  [webview] ERROR js: token *** expired (",
      "  [webview] ERROR js: db postgres://***@db.example/app, cookie Sessionid=***; Path=/ (",
  })) << log;
  for (const char* secret : {"PAGEsecret", "UEFHRXNlY3JldDI", "eyJQQUdF"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

// Every start reads the last-applied update record before its window opens. One nested 200,000
// levels deep is as unusable as any damaged record: the start goes on, and the window opens.
TEST(Korrin, ADeeplyNestedUpdateRecordIsUnusableAndTheWindowOpens) {
  if (!testutil::can_use_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"VERSION", "BUILD_ENV", "cacert.pem"}, KORRIN_FIXTURE_BUNDLE);
  ASSERT_TRUE(korrin.ok());
  testutil::write_file(korrin.bin() + "/ui/dist/autoclose.json", "{\"delay_ms\": 200}");
  const std::string data = korrin.home() + "/.korrin";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string record = "{\"sha256\": \"ab\", \"version\": " + testutil::nested_json(200000) + "}";
  testutil::write_file(data + "/last_update.json", record);

  // Nothing listens at the channel's address in the program's own network namespace.
  auto r = korrin.run({}, {"KORRIN_UPDATE_URL=https://127.0.0.1:1"});
  const std::string log = korrin.log();
  EXPECT_EQ(r.status, 0) << r.err << log;
  EXPECT_TRUE(testutil::in_order(log, {
      "  [updater] update check failed, launching installed version: ",
      "  window created; starting event loop\n",
      "  page loaded: http://127.0.0.1:",
      "  event loop exited cleanly\n",
  })) << log;
  EXPECT_EQ(testutil::read_file(data + "/last_update.json"), record) << "an unusable record stays as it is";
}

// Without a page bundle the program still starts: the bundle line says so and the window opens.
TEST(Korrin, MissingPageBundleIsOnlyLogged) {
  if (!testutil::can_use_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"cacert.pem"});
  ASSERT_TRUE(korrin.ok());
  const std::string bin = korrin.bin();
  // No page will close the window: end the program once the window is up.
  korrin.run({"/bin/sh", "-c",
              "\"$0\" & pid=$!; "
              "for i in $(seq 1 100); do grep -q 'starting event loop' \"$HOME/.korrin/startup.log\" 2>/dev/null && break; sleep 0.1; done; "
              "kill $pid; wait $pid; exit 0",
              korrin.exe()});
  const std::string log = korrin.log();
  EXPECT_NE(log.find("  ui bundle: " + bin + "/ui/dist/index.html exists=False\n"), std::string::npos) << log;
  // No VERSION beside the program and no project file: nothing to check an update against.
  EXPECT_NE(log.find("  no bundled VERSION file \xE2\x80\x94 skipping update check\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  window created; starting event loop\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("STARTUP FAILED"), std::string::npos) << log;
}

// No display: the window system's failure is a start-up failure like any other, logged after
// "STARTUP FAILED:" with what Qt said, and the program ends with status 1 and the error on stderr.
TEST(Korrin, WithoutADisplayStartupFailsWithTheReason) {
  if (!testutil::can_use_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"cacert.pem"}, KORRIN_FIXTURE_BUNDLE);
  ASSERT_TRUE(korrin.ok());
  auto r = korrin.run({}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"});
  const std::string log = korrin.log();
  EXPECT_EQ(r.status, 1) << r.err << log;
  const std::string failed = "  STARTUP FAILED:\nRuntimeError('the window system could not start: ";
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_NE(log.find("could not connect to display"), std::string::npos) << log;
  EXPECT_EQ(log.find("window created"), std::string::npos) << log;
  EXPECT_NE(r.err.find("RuntimeError('the window system could not start: "), std::string::npos) << r.err;
}

}  // namespace
