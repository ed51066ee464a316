/*
 * Drives core::Api through call(name, JSON array) and checks that arguments reach the right module
 * with defaults filled in, that wrong counts or types throw, and that the module's answer comes
 * back. Side effects are observed from outside: files under .korrin in a temporary home, the
 * network log, a fake window toolkit and a local HTTPS server. The upload fixture shares one
 * staged file and one Api between steps, since a cancel has to outlast the call that made it. The
 * network speed test bypasses Api and feeds counter readings to the sampling function directly.
 */
#include "core/api.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/event_log.h"
#include "core/network_log.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "core/storage/staging.h"
#include "platform/toolkit/fake_toolkit.h"
#include "support/https_server.h"
#include "support/raw_http.h"
#include "support/test_util.h"

using core::Api;
using core::json;

namespace {

// The two lists are compared in order, so adding, renaming or moving a method means making the
// same change here.
TEST(Api, OffersItsMethodsInDeclarationOrder) {
  Api api;
  EXPECT_EQ(api.method_names(),
            (std::vector<std::string>{"get_upload_history", "clear_upload_history", "record_upload", "record_event",
                                      "get_session", "save_session", "clear_session",
                                      "get_deletion_pending", "set_deletion_pending", "clear_deletion_pending",
                                      "get_drives", "list_files", "list_all_files", "is_drive_readable",
                                      "check_tesla_structure", "scan_footage", "prepare_upload_set", "list_deletable_footage",
                                      "delete_footage", "get_network_speed", "get_device_mac",
                                      "get_cpu_core_count", "start_upload_batch", "cancel_upload",
                                      "upload_file_bytes", "open_google_signin", "open_apple_signin",
                                      "connect_phantom", "sign_phantom_transaction", "open_tesla_signin",
                                      "wait_for_tesla_callback",
                                      "wait_for_reset_password_callback", "log_diag",
                                      "log_backend_call", "get_network_log", "clear_network_log",
                                      "open_network_log_window"}));
}

// The link is delivered before the Api exists and is still found, because waiting callbacks are
// kept by the bridge module and not by the object. That is also why the bridge is reset first: a
// callback left by an earlier test in the same process could answer these waits.
TEST(Api, AccountMethodsForwardWithTheirDefaults) {
  testutil::ScopedHome home;
  core::oauth_bridge::detail::reset_for_tests();
  // The reset wait's default (600 s) is no wait at all for a link that is already there.
  core::oauth_bridge::deliver_reset_password_callback("pellam://app-open?oid=1");
  Api api;
  EXPECT_EQ(api.call("wait_for_reset_password_callback", json::array())["params"]["oid"], "1");
  // The call above used up the link, so a wait of zero seconds now finds nothing and times out at
  // once.
  EXPECT_EQ(api.call("wait_for_reset_password_callback", json::array({0}))["error"], "timed out");
  EXPECT_EQ(api.call("wait_for_tesla_callback", json::array({0}))["error"], "timed out");
  // The second argument is optional: null gives the same answer as leaving it out, while 7 gives
  // "superseded" even though the timeout is zero here too.
  EXPECT_EQ(api.call("wait_for_tesla_callback", json::array({0, 7}))["error"], "superseded");
  EXPECT_EQ(api.call("wait_for_tesla_callback", json::array({0, nullptr}))["error"], "timed out");

  // Neither a numeric string nor a fraction is converted to an integer. The exception type is left
  // open here, unlike the count errors below.
  for (const json& bad : {json::array({0, "1"}), json::array({0, 1.5}), json::array({"soon"})})
    EXPECT_ANY_THROW(api.call("wait_for_tesla_callback", bad)) << bad.dump();
  EXPECT_THROW(api.call("open_google_signin", json::array()), core::BridgeCallError);
  EXPECT_THROW(api.call("open_apple_signin", json::array({"https://a", 1, 2})), core::BridgeCallError);
  EXPECT_THROW(api.call("open_tesla_signin", json::array({"https://a", 1})), core::BridgeCallError);

  // The page's own lines: tagged, redacted, one line each whatever they hold.
  EXPECT_EQ(api.call("log_diag", json::array({"hello"})), nullptr);
  // The line break must come out as a backslash and an n; otherwise the page could start a log
  // line that looks like the program's own.
  api.call("log_diag", json::array({"step 2\nforged line code=abc"}));
  api.call("log_diag", json::array({json::object({{"n", 5}})}));
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  EXPECT_NE(log.find("  [oauth_bridge] [frontend] hello\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [oauth_bridge] [frontend] step 2\\nforged line code=***\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [oauth_bridge] [frontend] {\"n\":5}\n"), std::string::npos) << log;
}

// The wallet methods reach the wallet module with the page's arguments and their defaults: the
// browser (a stand-in xdg-open) gets the attempt's page, whose answer comes back unchanged.
TEST(Api, WalletMethodsForwardToTheWalletModule) {
  testutil::ScopedHome home;
  testutil::TempDir dir;
  const std::string opened = dir / "opened";
  // The fixture folder goes in front of the existing PATH, so its xdg-open is found before a real
  // one while other programs stay reachable.
  testutil::ScopedEnv path("PATH", std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/accounts:" + std::getenv("PATH"));
  testutil::ScopedEnv browser("KORRIN_FAKE_BROWSER", "record");
  testutil::ScopedEnv log("KORRIN_FAKE_BROWSER_LOG", opened);
  Api api;
  // The call blocks until the wallet page answers, and this test plays the page, so it runs on a
  // second thread. The future is declared after api and therefore destroyed first; its destructor
  // waits for the thread, so the call cannot outlive the object it uses.
  auto connect = std::async(std::launch::async, [&] { return api.call("connect_phantom", json::array()); });
  // The browser is started on the wallet page's address.
  std::string url;
  // Allows up to 400 waits of 25 ms, about 10 seconds, for the browser to start.
  for (int i = 0; i < 400 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string text = testutil::exists(opened) ? testutil::read_file(opened) : "";
    // The address is taken once its line break has been written too, so a half-written log line is
    // not mistaken for a short address. The 5 skips "arg1=".
    if (auto at = text.find("arg1="); at != std::string::npos && text.find('\n', at) != std::string::npos)
      url = text.substr(at + 5, text.find('\n', at) - at - 5);
  }
  // Stops here on a mismatch, because the fixed offsets below rely on this prefix.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const std::string nonce = url.substr(url.rfind('/') + 1);
  const std::string body = R"({"publicKey": "K1"})";
  EXPECT_EQ(testutil::raw_exchange(std::stoi(host.substr(10)),
                                   "POST /result/" + nonce + " HTTP/1.1\r\nHost: " + host +
                                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                .status,
            204);
  EXPECT_EQ(connect.get().dump(), R"({"ok":true,"publicKey":"K1"})");

  // Both arguments are checked before a browser is started. "2" passes as a transaction, so the
  // next call gets as far as the address and complains about "k0".
  EXPECT_EQ(api.call("sign_phantom_transaction", json::array({"0", "k"}))["detail"], "Malformed transaction");
  EXPECT_EQ(api.call("sign_phantom_transaction", json::array({"2", "k0", 5}))["detail"], "Malformed wallet address");
  {
    // Overrides the "record" mode for this block only. With "2" and "k" both arguments pass their
    // checks, so the browser failure is what gets reported.
    testutil::ScopedEnv failing("KORRIN_FAKE_BROWSER", "fail");
    EXPECT_EQ(api.call("connect_phantom", json::array({5})).dump(),
              R"({"ok":false,"reason":"unavailable","detail":"Could not open the browser"})");
    EXPECT_EQ(api.call("sign_phantom_transaction", json::array({"2", "k"}))["detail"], "Could not open the browser");
  }
  // A wrong count has a fixed exception type. The loop after this one uses a right count with a
  // wrong type, where any exception will do.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"connect_phantom", json::array({1, 2})},
           {"sign_phantom_transaction", json::array({"2"})},
           {"sign_phantom_transaction", json::array({"2", "k", 1, 2})}})
    EXPECT_THROW(api.call(name, args), core::BridgeCallError) << name << args.dump();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"connect_phantom", json::array({"soon"})}, {"sign_phantom_transaction", json::array({2, "k"})}})
    EXPECT_ANY_THROW(api.call(name, args)) << name << args.dump();
}

TEST(Api, RefusesWrongArgumentCountsBeforeForwarding) {
  testutil::ScopedHome home;
  // A toolkit is supplied so that a window opened by mistake would be seen; without one,
  // open_network_log_window throws for another reason.
  platform::toolkit::FakeToolkit toolkit;
  Api api(&toolkit);
  // The network log outlives a single Api, so entries from earlier tests are removed before the
  // check that it stayed empty.
  core::network_log::clear();
  // The rows mix too few arguments, too many, unknown names and an object in place of the argument
  // array. All of them must end in the same exception type.
  struct {
    const char* name;
    json args;
  } cases[] = {
      {"get_drives", json::array({1})},
      {"list_files", json::array()},
      {"list_deletable_footage", json::array({"/a", nullptr, 3})},
      {"prepare_upload_set", json::array()},
      {"prepare_upload_set", json::array({json::array(), nullptr, 1})},
      {"upload_file_bytes", json::array({"/a"})},
      {"upload_file_bytes", json::array({"/a", "https://x", 60, 1})},
      {"no_such_method", json::array()},
      {"_cancel_upload", json::array()},
      {"list_files", json::object()},
      {"record_upload", json::array()},
      {"record_event", json::array({json::object(), 1})},
      {"set_deletion_pending", json::array({"u", "v"})},
      {"log_diag", json::array()},
      {"log_backend_call", json::array({json::object(), json::object()})},
      {"open_network_log_window", json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(api.call(c.name, c.args), core::BridgeCallError);
  }
  // A refused cancel_upload with an argument did not set the flag.
  EXPECT_THROW(api.call("cancel_upload", json::array({1})), core::BridgeCallError);
  EXPECT_FALSE(api.cancel_flag().is_set());
  // Nor did any refused call reach a record, the logs or the window layer.
  for (const char* file : {"upload_history.json", "event_log.jsonl", "deletion_pending.json", "startup.log"})
    EXPECT_FALSE(testutil::exists(home.path() + "/.korrin/" + file)) << file;
  EXPECT_EQ(core::network_log::get_log(), json::array());
  EXPECT_TRUE(toolkit.windows().empty());
}

// Each record method hands its argument to its module and the module's answer back unchanged.
TEST(Api, RecordAndLogMethodsForwardToTheirModules) {
  testutil::ScopedHome home;
  Api api;
  core::network_log::clear();
  const json record = json::parse(R"({"file": "caf\u00e9.mp4", "n": [1, 2.5, null]})");
  EXPECT_EQ(api.call("record_upload", json::array({record})), nullptr);
  // A record is not required to be an object: the bare string is stored as well, and the history
  // lists it after the earlier record.
  EXPECT_EQ(api.call("record_upload", json::array({"not an object"})), nullptr);
  EXPECT_EQ(api.call("get_upload_history", json::array()), json::array({record, "not an object"}));
  EXPECT_EQ(api.call("clear_upload_history", json::array()), nullptr);
  EXPECT_EQ(api.call("get_upload_history", json::array()), json::array());

  EXPECT_EQ(api.call("record_event", json::array({{{"type", "scan"}}})), nullptr);
  EXPECT_EQ(api.call("record_event", json::array({42})), nullptr);  // dropped, not failed
  const std::string events = testutil::read_file(core::event_log::log_path());
  // One line break for two calls shows that 42 left no line at all, not even an empty one.
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1);
  // The leading comma and closing brace pin the event's own field as the last one, after something
  // the log writes first.
  EXPECT_NE(events.find(R"(, "type": "scan"})"), std::string::npos) << events;

  EXPECT_EQ(api.call("get_deletion_pending", json::array()), nullptr);
  EXPECT_EQ(api.call("set_deletion_pending", json::array({"ana"})), nullptr);
  // The whole object is compared, so the answer must hold the username and nothing else.
  EXPECT_EQ(api.call("get_deletion_pending", json::array()), json({{"username", "ana"}}));
  EXPECT_EQ(api.call("clear_deletion_pending", json::array()), nullptr);
  EXPECT_EQ(api.call("get_deletion_pending", json::array()), nullptr);

  EXPECT_EQ(api.call("log_backend_call", json::array({{{"method", "POST"}, {"status", 201}}})), nullptr);
  json log = api.call("get_network_log", json::array());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  // The count is right here, so the refusal concerns the entry itself, and it arrives as
  // ValueError rather than BridgeCallError.
  EXPECT_THROW(api.call("log_backend_call", json::array({json::array()})), core::ValueError);
  EXPECT_EQ(api.call("clear_network_log", json::array()), nullptr);
  EXPECT_EQ(api.call("get_network_log", json::array()), json::array());
}

TEST(Api, PageLogLinesGoToTheDiagnosticLogMaskedAndOnOneLine) {
  testutil::ScopedHome home;
  Api api;
  // Strings are logged as they are and other values as compact JSON, so null becomes the word
  // null.
  for (const json& msg : {json("hello"), json("reset?oid=1&code=2"), json("db_password: kept, password: hunter2"),
                          json("first\r\nsecond"), json({{"step", 3}}), json(nullptr),
                          // The page's secrets in the forms it writes them: pretty JSON (its line
                          // breaks escaped on the way), a number, JSON in a JSON string, a header.
                          json("body {\n  \"password\":\n  \"PAGEsecret1\"\n}"), json({{"otp", 80441777}}),
                          json(R"({"body":"{\"secret_key\":\"PAGEsecret2\"}"})"),
                          json("Authentication: Basic UEFHRXNlY3JldDM=")})
    EXPECT_EQ(api.call("log_diag", json::array({msg})), nullptr);
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  std::vector<std::string> messages;
  // Splits at real line breaks, so one that was not escaped would add an element and fail the
  // comparison below. Each line must have at least the 19 characters that are skipped.
  for (size_t p = 0, nl; (nl = log.find('\n', p)) != std::string::npos; p = nl + 1)
    messages.push_back(log.substr(p + 19, nl - p - 19));  // after the time stamp
  // Masking goes by the whole key: the value of db_password stays while that of password goes. A
  // masked number becomes a bare ***, and for the header the scheme word Basic is kept.
  EXPECT_EQ(messages, (std::vector<std::string>{"  [oauth_bridge] [frontend] hello",
                                                "  [oauth_bridge] [frontend] reset?oid=***&code=***",
                                                "  [oauth_bridge] [frontend] db_password: kept, password: ***",
                                                "  [oauth_bridge] [frontend] first\\r\\nsecond",
                                                R"(  [oauth_bridge] [frontend] {"step":3})",
                                                "  [oauth_bridge] [frontend] null",
                                                R"(  [oauth_bridge] [frontend] body {\n  "password":\n  "***"\n})",
                                                R"(  [oauth_bridge] [frontend] {"otp":***})",
                                                R"(  [oauth_bridge] [frontend] {"body":"{\"secret_key\":\"***\"}"})",
                                                "  [oauth_bridge] [frontend] Authentication: Basic ***"}));
  // Searches the raw log as well, time stamps included, for the start of each secret, so a partly
  // masked value would also be found.
  for (const char* secret : {"PAGEsecret", "80441777", "UEFHRXNlY3JldDM"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(Api, NetworkLogWindowSharesThisObject) {
  testutil::ScopedHome home;
  // Without a toolkit there is no window layer, and the call fails instead of doing nothing.
  EXPECT_THROW(Api().call("open_network_log_window", json::array()), core::Error);
  platform::toolkit::FakeToolkit toolkit;
  Api api(&toolkit);
  EXPECT_EQ(api.call("open_network_log_window", json::array()), nullptr);
  ASSERT_EQ(toolkit.windows().size(), 1u);
  // Pointer equality matters: calls from the log window's page must act on the same object as
  // those from the main page, not on a copy.
  EXPECT_EQ(toolkit.window(0)->options().js_api, &api);
  // The window holds a pointer to api, which is destroyed before the toolkit, so the window is
  // closed while that pointer is still valid.
  toolkit.window(0)->destroy();
}

TEST(Api, WrongArgumentTypesFailTheCallOnly) {
  testutil::ScopedHome home;
  Api api;
  // Each call has an accepted number of arguments, so it is the type that makes it throw.
  EXPECT_ANY_THROW(api.call("list_files", json::array({5})));
  EXPECT_ANY_THROW(api.call("delete_footage", json::array({"not a list"})));
  EXPECT_ANY_THROW(api.call("upload_file_bytes", json::array({"/a", "https://x", "sixty"})));
  // An ordinary answer from the same object shows that the failed calls before it left it usable.
  EXPECT_EQ(api.call("list_files", json::array({"/"})), json::array());
  EXPECT_THROW(api.call("prepare_upload_set", json::array({"not a list"})), core::ValueError);
}

TEST(Api, PreparesIntoTheStagingFolderWithDefaultThresholds) {
  testutil::ScopedHome home;
  Api api;
  // No drive is mounted under the test's roots, so nothing can be read; the set is empty and the
  // staging folder exists, with or without thresholds.
  json none = api.call("prepare_upload_set", json::array({json::array()}));
  EXPECT_EQ(none["dropped_minutes"], 0);
  EXPECT_TRUE(testutil::exists(core::storage::staging::dir()));
  json minute = {{"stem", "2026-01-02_03-04-05"}, {"ts", 1}, {"clips", {{{"path", "/etc/hostname"}, {"camera", "front"}}}}};
  // Null for the thresholds counts as leaving them out.
  json set = api.call("prepare_upload_set", json::array({json::array({minute}), nullptr}));
  EXPECT_EQ(set["dropped_minutes"], 1);  // a path outside every drive drops its minute
}

// Members are initialised in declaration order, and several depend on it: home must be set before
// staging asks for its folder, ca must exist before trust and the server certificate are made from
// it, and staged is built from staging.
class ApiUploadTest : public ::testing::Test {
 protected:
  // Creates the staging folder itself, because these tests upload without calling
  // prepare_upload_set first. The ca.pem file doubles as an existing file outside the staging
  // folder for a later test.
  void SetUp() override {
    testutil::write_file(dir / "ca.pem", ca.cert_pem());
    std::filesystem::create_directories(staging);
    testutil::write_file(staged, "t,lat,lon\r\n");
  }
  json upload(const std::string& path) {
    return api.call("upload_file_bytes", json::array({path, server.url(), 100}));
  }

  testutil::ScopedHome home;
  testutil::TempDir dir;
  testutil::TestCa ca;
  testutil::ScopedTrust trust{ca};
  testutil::HttpsServer server{ca.issue({"IP:127.0.0.1"})};
  std::string staging = core::storage::staging::dir();
  std::string staged = staging + "/2026-01-02_03-04-05-fused.csv";
  // Both spellings are unset, since a proxy configured on the machine running the tests could draw
  // the uploads away from the local server.
  testutil::ScopedEnv no_proxy{"https_proxy", std::nullopt};
  testutil::ScopedEnv no_proxy_upper{"HTTPS_PROXY", std::nullopt};
  Api api;
};

TEST_F(ApiUploadTest, CancelHoldsUntilTheNextBatch) {
  EXPECT_EQ(staging, home.path() + "/.korrin/upload_staging");
  EXPECT_EQ(upload(staged).dump(), R"({"ok":true})");

  EXPECT_EQ(api.call("cancel_upload", json::array()), nullptr);
  // Cancelling twice is allowed and gives the same null answer.
  EXPECT_EQ(api.call("cancel_upload", json::array()), nullptr);
  EXPECT_EQ(upload(staged).dump(), R"({"ok":false,"reason":"cancelled"})");
  // The default limit is filled in, and a set flag answers before anything else is looked at,
  // even for a path outside every root.
  EXPECT_EQ(api.call("upload_file_bytes", json::array({"/nowhere", server.url()}))["reason"], "cancelled");

  // Starting a batch is what clears the flag; the refused uploads above did not use it up.
  EXPECT_EQ(api.call("start_upload_batch", json::array()), nullptr);
  EXPECT_EQ(upload(staged).dump(), R"({"ok":true})");
  // Two uploads succeeded and two were cancelled, so a count of two shows that the cancelled ones
  // sent nothing.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The staging folder is a root for uploads only; outside the detected drives every other method
// gives its unsafe-path answer, never an error.
TEST_F(ApiUploadTest, LoadLimitOutsideZeroToHundredIsABadArgument) {
  // With the batch cancelled an accepted limit answers "cancelled" at once; a refused one throws.
  api.call("cancel_upload", json::array());
  // Null is refused here although leaving the limit out is fine, and true does not pass as the
  // number 1.
  for (const json& limit : {json(-1), json(100.5), json(1e300), json("60"), json(true), json(nullptr), json::array()}) {
    SCOPED_TRACE(limit.dump());
    // The flag is already set, so getting this message instead of "cancelled" shows that the limit
    // is checked before the flag.
    EXPECT_EQ(testutil::value_error_message([&] { api.call("upload_file_bytes", json::array({staged, server.url(), limit})); }),
              "cpu_limit must be a number from 0 to 100, not " + limit.dump());
  }
  // Both ends of the range are accepted, and so are fractions.
  for (const json& limit : {json(0), json(37.5), json(100)})
    EXPECT_EQ(api.call("upload_file_bytes", json::array({staged, server.url(), limit}))["reason"], "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiUploadTest, StagedFileIsForUploadsOnly) {
  // Each row holds a method, its one argument and the expected answer. The argument of
  // delete_footage is itself a list, so it ends up nested once more when the call is made.
  json unsafe_answers[][3] = {
      {"list_files", staging, json::array()},
      {"list_all_files", staging, json::array()},
      {"is_drive_readable", staging, false},
      {"check_tesla_structure", staging, json::parse(R"({"ok":false,"reason":"unreadable"})")},
      {"scan_footage", staging, core::storage::footage::empty_scan()},
      {"list_deletable_footage", staging, json::array()},
      {"delete_footage", json::array({staged}), json::parse(R"({"deleted":0,"failed":1})")},
  };
  for (const auto& c : unsafe_answers) {
    SCOPED_TRACE(c[0].get<std::string>());
    EXPECT_EQ(api.call(c[0], json::array({c[1]})), c[2]);
  }
  // The file must survive the delete_footage row, which counted it as failed; the upload after it
  // then shows the same path is accepted there.
  EXPECT_TRUE(testutil::exists(staged));
  EXPECT_EQ(upload(staged)["ok"], true);
  // This file exists but lies outside the staging folder, so its place is what gets it refused.
  EXPECT_EQ(upload(dir / "ca.pem")["reason"], core::storage::s3_upload::REASON_NOT_REGULAR);
}

// Values differ between machines, so mostly types and shapes are checked, with at least one core
// as the only bound.
TEST(Api, MachineFacts) {
  Api api;
  EXPECT_TRUE(api.call("get_device_mac", json::array()).is_string());
  EXPECT_GE(api.call("get_cpu_core_count", json::array()).get<int>(), 1);
  EXPECT_TRUE(api.call("get_drives", json::array()).is_array());
  auto speed = api.call("get_network_speed", json::array());
  EXPECT_EQ(speed.size(), 2u);
  EXPECT_TRUE(speed["upload"].is_number_integer() && speed["download"].is_number_integer());
}

TEST(Api, NetworkSpeedDoublesTheHalfSecondDifference) {
  // The second reading is 1000 and 3000 higher than the first. Over half a second that makes 2000
  // and 6000 per second, upload coming from the first counter and download from the second.
  int reads = 0;
  auto counters = [&] {
    core::net_stats::NetCounters c{10000, 20000};
    if (reads++ == 1) c = {11000, 23000};
    return c;
  };
  EXPECT_EQ(core::network_speed_sample(counters).dump(), R"({"upload":2000,"download":6000})");

  // Fails the first reading, then the second. Either way the answer is zeros rather than an
  // exception.
  for (int failing_read : {0, 1}) {
    // The lambda counts through a reference, so the count left by the previous round must be
    // cleared or the chosen reading would not fail.
    reads = 0;
    auto failing = [&] {
      if (reads++ == failing_read) throw std::runtime_error("unreadable");
      return core::net_stats::NetCounters{};
    };
    EXPECT_EQ(core::network_speed_sample(failing).dump(), R"({"upload":0,"download":0})");
  }
}

}  // namespace
