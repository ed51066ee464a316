// The wallet pages in a real browser: each attempt is opened by a stand-in xdg-open in headless
// Chromium, driven by playwright-core, with a stand-in Phantom provider put in place before the
// page's scripts (tests/accounts/phantom_wallet.mjs). The results come back through Api as the page
// calls it, or, where a signed-only transaction would go out to the Solana network, through the
// wallet module with a broadcaster of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/api.h"
#include "core/base64.h"
#include "core/phantom_bridge.h"
#include "support/base58_reference.h"
#include "support/test_util.h"

namespace {

using core::json;
namespace phantom = core::phantom_bridge;

const std::string kSource = KORRIN_SOURCE_DIR;
const std::string kKey = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";

// A transaction of one signature slot and a 100-byte message, and its base58 text.
const std::string kBytes = std::string(1, '\x01') + std::string(64, '\0') + std::string("\x01\x00\x01\x03", 4) +
                           std::string(96, 'm');
const std::string kTx = testutil::encode_base58(kBytes);

// One browser for the whole suite (tests/accounts/phantom_wallet.mjs), in a process group of its
// own; the stand-in xdg-open hands it each page through the spool folder.
class WalletBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spool_ = new testutil::TempDir;
    log_ = *spool_ / "driver.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const std::string script = kSource + "/tests/accounts/phantom_wallet.mjs";
    const std::string spool = spool_->path();
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(spool.c_str()),
                    nullptr};
    if (posix_spawnp(&driver_, "node", &actions, &attr, argv, environ) != 0) driver_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  static void TearDownTestSuite() {
    if (driver_ > 0) {
      testutil::write_file(*spool_ / "quit", "");
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(driver_, &status, WNOHANG) == driver_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        ::kill(-driver_, SIGKILL);
        ::waitpid(driver_, &status, 0);
      }
    }
    delete spool_;
    spool_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(testutil::exists(kSource + "/tests/node_modules/playwright-core/package.json"))
        << "playwright-core is missing: run scripts/setup.sh";
    ASSERT_GT(driver_, 0) << "node could not be started";
  }

  // Nothing of an attempt reaches the diagnostic log: no page address (its nonce), transaction or
  // answer.
  void TearDown() override {
    const std::string log = home_.path() + "/.korrin/startup.log";
    if (!testutil::exists(log)) return;
    const std::string text = testutil::read_file(log);
    for (const std::string& secret : {std::string("/result/"), std::string("/connect/"), std::string("/sign/"),
                                      kTx.substr(0, 40), core::base64::encode(kBytes).substr(0, 40)})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }

  // What the page showed once it had answered, after the call returned.
  json page_report() {
    for (int i = 0; i < 600 && !testutil::exists(report_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!testutil::exists(report_)) return json{{"error", "no report; driver log: " + read_or_empty(log_)}};
    json r = json::parse(testutil::read_file(report_));
    std::remove(report_.c_str());
    return r;
  }

  static std::string read_or_empty(const std::string& path) {
    return testutil::exists(path) ? testutil::read_file(path) : "";
  }

  struct Case {
    const char* behaviour;
    std::string result;  // the WalletResult's JSON text
    std::string status;  // the page's last status
  };

  // Runs `call` with the wallet behaving as `c` says; checks its result and the page's status.
  void expect(const Case& c, const std::function<json()>& call, const std::string& key = kKey) {
    SCOPED_TRACE(c.behaviour);
    testutil::ScopedEnv behaviour("KORRIN_FAKE_WALLET", c.behaviour);
    testutil::ScopedEnv wallet_key("KORRIN_FAKE_WALLET_KEY", key);
    EXPECT_EQ(call().dump(), c.result);
    json report = page_report();
    EXPECT_EQ(report.value("status", report.dump()), c.status);
    EXPECT_EQ(report.value("posted", 0), 204) << report.dump();
    // The browser was started on the wallet page's own address.
    EXPECT_EQ(report.value("opened", "").rfind("http://127.0.0.1:", 0), 0u) << report.dump();
  }

  static std::string failure(const std::string& reason, const std::string& detail) {
    return R"({"ok":false,"reason":")" + reason + R"(","detail":")" + detail + "\"}";
  }

  testutil::ScopedHome home_;
  testutil::TempDir dir_;
  const std::string report_ = dir_ / "page.json";
  testutil::ScopedEnv path_{"PATH", kSource + "/tests/fixtures/accounts:" + std::getenv("PATH")};
  testutil::ScopedEnv browser_{"KORRIN_FAKE_BROWSER", "wallet"};
  testutil::ScopedEnv dom_{"KORRIN_FAKE_DOM", report_};
  testutil::ScopedEnv spool_env_{"KORRIN_WALLET_SPOOL", spool_->path()};
  core::Api api_;

  static inline testutil::TempDir* spool_ = nullptr;
  static inline std::string log_;
  static inline pid_t driver_ = -1;
};

TEST_F(WalletBrowser, ConnectPageLinksTheWalletOrSaysWhyNot) {
  const Case cases[] = {
      {"connect", R"({"ok":true,"publicKey":")" + kKey + "\"}", "Connected. You can close this tab and return to Pellam."},
      {"connect-refused", failure("rejected", "User rejected the request."),
       "The connection was rejected. You can close this tab."},
      {"connect-broken", failure("unavailable", "Wallet is locked"), "Phantom could not connect. You can close this tab."},
      {"connect-empty", failure("unavailable", ""), "Connected. You can close this tab and return to Pellam."},
      {"none", failure("unavailable", "Phantom extension not found in the browser"),
       "Phantom was not found in this browser. Install or enable the Phantom extension, then try again in Pellam."},
  };
  for (const auto& c : cases) expect(c, [&] { return api_.call("connect_phantom", json::array({60})); });
}

TEST_F(WalletBrowser, SignPageTriesEachRouteUntilOneAnswers) {
  const std::string done = "Done. You can close this tab and return to Pellam.";
  const Case cases[] = {
      // The wallet got exactly the bytes of the transaction handed out.
      {"sign-route1", R"({"ok":true,"signature":")" + core::base64::encode(kBytes).substr(0, 200) + "\"}", done},
      {"sign-route2", R"({"ok":true,"signature":")" + ("signAndSendTransaction:" + kTx).substr(0, 200) + "\"}", done},
      {"sign-refused", failure("rejected", "Transaction cancelled by the user"),
       "The transaction was rejected. You can close this tab."},
      {"sign-failing", failure("unavailable", "empty result | boom | nope"),
       "Phantom could not send the transaction. You can close this tab."},
      {"none", failure("unavailable", "Phantom extension not found in the browser"), "Phantom was not found in this browser."},
  };
  for (const auto& c : cases)
    expect(c, [&] { return api_.call("sign_phantom_transaction", json::array({kTx, kKey, 60})); });

  expect({"sign-route1", failure("rejected", "Phantom is connected to a different wallet than the linked one"),
          "Phantom is connected to a different wallet than the one linked in Pellam. Switch accounts in Phantom and try "
          "again."},
         [&] { return api_.call("sign_phantom_transaction", json::array({kTx, kKey, 60})); }, "9" + kKey.substr(1));
}

// The third route only signs: the program broadcasts what the wallet signed, and only when it is
// the transaction the page was given.
TEST_F(WalletBrowser, ASignedOnlyTransactionIsBroadcastWhenItIsTheOneHandedOut) {
  std::vector<std::string> sent;
  auto sign = [&] {
    return phantom::sign_and_send(kTx, kKey, 60, nullptr, [&](const std::string& b64) {
      sent.push_back(b64);
      return json{{"ok", true}, {"signature", "broadcast"}};
    });
  };
  const std::string done = "Done. You can close this tab and return to Pellam.";
  expect({"sign-route3", R"({"ok":true,"signature":"broadcast"})", done}, sign);
  std::string signed_bytes = kBytes;
  std::fill(signed_bytes.begin() + 1, signed_bytes.begin() + 65, '\x7f');
  EXPECT_EQ(sent, std::vector<std::string>{core::base64::encode(signed_bytes)});

  sent.clear();
  expect({"sign-route3-tampered",
          failure("unavailable", "The signed transaction does not match the transaction to sign"), done},
         sign);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
