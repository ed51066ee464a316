#include "app/start_diagnostics.h"

#include <gtest/gtest.h>

#include "core/mime.h"
#include "platform/toolkit/toolkit.h"
#include "support/test_util.h"

namespace app {
namespace {

using platform::toolkit::Level;

std::string log_text(const testutil::ScopedHome& home) {
  return testutil::read_file(home.path() + "/.korrin/startup.log");
}

TEST(PinMimeTypes, LogsWhatTheTableHeldAndPinsBothTypes) {
  testutil::ScopedHome home;
  testutil::ScopedMimeTypes restore({".js", ".css"});
  // A machine whose table says ".js" is plain text, and which does not know ".css" in this case.
  core::mime::add_type("text/plain", ".js");
  core::mime::add_type("text/x-unknown", ".css");
  pin_mime_types();
  EXPECT_EQ(core::mime::guess_type("app.js"), "text/javascript");
  EXPECT_EQ(core::mime::guess_type("dir/site.css"), "text/css");
  EXPECT_NE(log_text(home).find("  mime types before pin: {'.js': 'text/plain', '.css': 'text/x-unknown'} "
                                "(pinned .js=text/javascript .css=text/css)\n"),
            std::string::npos)
      << log_text(home);
  pin_mime_types();
  EXPECT_NE(log_text(home).find("{'.js': 'text/javascript', '.css': 'text/css'}"), std::string::npos);
}

TEST(MimeTable, UnknownExtensionHasNoType) {
  EXPECT_FALSE(core::mime::guess_type("x.korrin-none").has_value());
  EXPECT_FALSE(core::mime::guess_type("Makefile").has_value());
  EXPECT_EQ(core::mime::guess_type("INDEX.HTML"), "text/html");
}

TEST(ToolkitLogRoute, CopiesRecordsTheLoggerLetsThroughWithNameAndLevel) {
  testutil::ScopedHome home;
  platform::toolkit::Logger logger("webview", Level::warning);
  logger.set_echo_to_stderr(false);
  route_toolkit_logs(logger);
  logger.log(Level::warning, "page script failed");
  logger.log(Level::debug, "not copied");
  logger.log(Level::error, "bridge broke", "Trace line 1\nTrace line 2");
  logger.log(Level::critical, "redacts too: ?code=abc&x=1");
  // A page's console error with secrets in its pretty JSON, a JWT and a URL's password.
  logger.log(Level::error,
             "js: login {\n  \"password\": \"PAGEsecret1\"\n} "
             "eyJhbGciOiJIUzI1NiJ9.eyJQQUdFc2VjcmV0MiI6MX0.c2ln https://bo:PAGEsecret3@db.example/x");
  // Page text cannot forge a line of its own.
  logger.log(Level::warning, "js: hi\n2020-01-01T00:00:00  STARTUP FAILED: forged\r\x1b[1A");
  std::string log = log_text(home);
  EXPECT_NE(log.find("  [webview] WARNING page script failed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("not copied"), std::string::npos);
  EXPECT_NE(log.find("  [webview] ERROR bridge broke\nTrace line 1\nTrace line 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[webview] CRITICAL redacts too: ?code=***&x=1"), std::string::npos) << log;
  EXPECT_NE(log.find("  [webview] ERROR js: login {\\n  \"password\": \"***\"\\n} *** https://***@db.example/x\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("PAGEsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("eyJQQUdF"), std::string::npos) << log;
  EXPECT_NE(log.find("  [webview] WARNING js: hi\\n2020-01-01T00:00:00  STARTUP FAILED: forged\\r\\x1b[1A\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2020-01-01"), std::string::npos) << log;
}

TEST(FatalDialog, LogsWhatTheBoxWouldSayAndNamesTheLog) {
  testutil::ScopedHome home;
  fatal_dialog("Update failed.\n\nbad file");  // no box outside Windows
  EXPECT_NE(log_text(home).find("  error box (shown on Windows only): Pellam Desktop \xE2\x80\x94 startup error\n"
                                "Update failed.\n\nbad file\n"),
            std::string::npos)
      << log_text(home);
  EXPECT_EQ(startup_failure_text("/home/u/.korrin/startup.log"),
            "Pellam Desktop could not start.\n\nPlease send this log file to the Pellam Desktop team:\n"
            "/home/u/.korrin/startup.log");
}

}  // namespace
}  // namespace app
