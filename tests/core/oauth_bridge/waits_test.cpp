// The Apple, password-reset and Tesla waits: what each returns, what it leaves in its slot, and the
// races between a delivery and a wait that clears or takes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "bridge_fixture.h"
#include "core/wait_room.h"

namespace core::oauth_bridge {
namespace {

using WaitsTest = BridgeTest;

TEST_F(WaitsTest, ResetLinkIsTakenOnceByTheNextWait) {
  // Delivered before any wait (start-up pre-delivery, or a click while no wait runs).
  deliver_reset_password_callback("pellam://app-open?oid=o1&resetPassCode=r1&username=a%40b.c");
  EXPECT_EQ(wait_for_reset_password_callback(0).dump(),
            R"({"ok":true,"params":{"oid":"o1","resetPassCode":"r1","username":"a%40b.c"}})");
  EXPECT_EQ(slot_url(detail::reset_password_slot()), "(none)");
  EXPECT_FALSE(detail::reset_password_slot().event.is_set());
  const std::string before = log_text();
  EXPECT_EQ(wait_for_reset_password_callback(0).dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(wait_for_reset_password_callback(-1)["error"], "timed out");
  EXPECT_EQ(log_text(), before);  // a reset wait logs nothing of its own

  // A link that arrives while a wait runs ends it.
  auto waiting = std::async(std::launch::async, [] { return wait_for_reset_password_callback(30); });
  dispatch_callback_url("pellam://app-open?oid=o2");
  EXPECT_EQ(waiting.get()["params"]["oid"], "o2");
}

// A delivery that fell between a wait's take and its clear used to leave the link stored with the
// event clear: no later wait was told of it. Each round sends two links while a wait runs; the
// second must always be seen.
TEST_F(WaitsTest, NoResetLinkIsLostBetweenTakeAndClear) {
  constexpr int kRounds = 2000;
  std::atomic<int> round{0};
  std::thread sender([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      deliver_reset_password_callback("pellam://app-open?oid=" + std::to_string(r) + "a");
      deliver_reset_password_callback("pellam://app-open?oid=" + std::to_string(r) + "b");
    }
  });
  for (int r = 1; r <= kRounds; ++r) {
    round = r;
    std::string want = std::to_string(r) + "b", got;
    while (got != want) {
      json result = wait_for_reset_password_callback(5);
      if (result["ok"] != true) break;
      got = result["params"]["oid"];
    }
    if (got != want) {
      ADD_FAILURE() << "round " << r << ": link " << want << " was delivered but never seen";
      round = kRounds;
      break;
    }
  }
  sender.join();
}

TEST_F(WaitsTest, AppleSignInIgnoresAStaleReturnAndLeavesItsOwnInPlace) {
  deliver_apple_callback("signinwithapple://callback?code=stale");
  browser_->on_open = [](const std::string&) {
    dispatch_callback_url("signinwithapple://callback?code=fresh&state=s#id_token=t");
    return true;
  };
  json r = open_apple_signin("https://appleid.apple.com/auth/authorize?state=s", 30);
  EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"fresh","state":"s","id_token":"t"}})");
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{"https://appleid.apple.com/auth/authorize?state=s"});
  // Not consumed: the next sign-in clears it.
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?code=fresh&state=s#id_token=t");
  EXPECT_TRUE(detail::apple_slot().event.is_set());

  browser_->on_open = [](const std::string&) {
    dispatch_callback_url("signinwithapple://callback?error=user_cancelled_authorize&code=x");
    return true;
  };
  EXPECT_EQ(open_apple_signin("https://appleid.apple.com/auth/authorize", 30)["error"], "user_cancelled_authorize");
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] opening system browser for 'https://appleid.apple.com/auth/authorize?state=s'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("fresh"), std::string::npos);
}

TEST_F(WaitsTest, AppleSignInWithoutABrowserOrAnAnswer) {
  browser_->on_open = [](const std::string&) { return false; };
  EXPECT_EQ(open_apple_signin("https://appleid.apple.com/auth/authorize", 0.05).dump(),
            R"({"ok":false,"error":"timed out"})");
  // Only https: URLs leave the program: anything else is a browser that could not open.
  EXPECT_EQ(open_apple_signin("file:///etc/passwd", 0)["error"], "timed out");
  EXPECT_EQ(open_apple_signin("-https://x", 0)["error"], "timed out");
  EXPECT_EQ(browser_->opened().size(), 1u);
  const std::string log = log_text();
  for (const char* line : {"  [oauth_bridge] system browser reported that no browser was launched; waiting anyway\n",
                           "  [oauth_bridge] timed out after 0.05s waiting for the signinwithapple:// callback\n",
                           "  [oauth_bridge] timed out after 0s waiting for the signinwithapple:// callback\n",
                           "  [oauth_bridge] refusing to open a URL that is not https: in the system browser\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  browser_->on_open = [](const std::string&) -> bool { throw std::runtime_error("no display"); };
  EXPECT_THROW(open_apple_signin("https://appleid.apple.com/auth/authorize", 30), std::runtime_error);
}

// Clearing the event and then the URL let a return delivered in between wake the sign-in with no
// URL: "no params in callback" for a sign-in that had in fact succeeded. Each round one return
// races the sign-in's clearing, and one more comes once the browser is open.
TEST_F(WaitsTest, AppleSignInNeverWakesToAnEmptySlot) {
  constexpr int kRounds = 1500;
  std::atomic<int> round{0}, opened{0};
  browser_->on_open = [&](const std::string&) {
    opened = round.load();
    return true;
  };
  std::thread sender([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      deliver_apple_callback("signinwithapple://callback?state=early" + std::to_string(r));
      while (opened.load() < r) std::this_thread::yield();
      deliver_apple_callback("signinwithapple://callback?state=late" + std::to_string(r));
    }
  });
  for (int r = 1; r <= kRounds; ++r) {
    round = r;
    json result = open_apple_signin("https://appleid.apple.com/auth/authorize", 10);
    if (result["ok"] != true) {
      ADD_FAILURE() << "sign-in " << r << " ended with " << result.dump();
      round = opened = kRounds;
      break;
    }
  }
  sender.join();
}

TEST_F(WaitsTest, TeslaAttemptsCountAndSupersede) {
  browser_->on_open = [](const std::string&) { return false; };
  EXPECT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth").dump(),
            R"({"ok":false,"error":"could not open browser"})");
  browser_->on_open = nullptr;
  EXPECT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth").dump(), R"({"ok":true,"generation":2})");

  // A waiter of attempt 2 steps aside as soon as attempt 3 starts, and takes nothing: it has
  // done so before a wait of attempt 3 runs out its own two seconds.
  auto older = std::async(std::launch::async, [] { return wait_for_tesla_callback(30, 2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it start waiting
  EXPECT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth")["generation"], 3);
  EXPECT_EQ(wait_for_tesla_callback(2, 3)["error"], "timed out");
  EXPECT_TRUE(older.wait_for(std::chrono::seconds(0)) == std::future_status::ready) << "attempt 2's waiter still waits";
  EXPECT_EQ(older.get()["error"], "superseded");
  for (std::int64_t stale : {1, 2, 4})
    EXPECT_EQ(wait_for_tesla_callback(30, stale)["error"], "superseded") << stale;  // at once, before any wait

  // The current attempt's waiter takes the next return, whichever tab it came from.
  auto current = std::async(std::launch::async, [] { return wait_for_tesla_callback(30, 3); });
  dispatch_callback_url("pellam://app-open?auth=from-older-tab");
  EXPECT_EQ(current.get()["params"]["auth"], "from-older-tab");
  EXPECT_EQ(slot_url(detail::tesla_slot()), "(none)");
  EXPECT_EQ(wait_for_tesla_callback(0, 3)["error"], "timed out");

  dispatch_callback_url("pellam://app-open?auth=pellam&error=access_denied");
  EXPECT_EQ(wait_for_tesla_callback(0, 3).dump(), R"({"ok":false,"error":"access_denied"})");

  // Without a generation a waiter takes any return and is never superseded.
  auto any = std::async(std::launch::async, [] { return wait_for_tesla_callback(30, std::nullopt); });
  EXPECT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth")["generation"], 4);
  dispatch_callback_url("pellam://app-open?auth=t4");
  EXPECT_EQ(any.get()["params"]["auth"], "t4");
}

TEST_F(WaitsTest, TeslaHandOffWhoseBrowserFails) {
  browser_->on_open = [](const std::string&) -> bool { throw std::runtime_error("spawn failed"); };
  EXPECT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth")["error"], "could not open browser");
  EXPECT_EQ(open_tesla_signin("http://druvak.example/tesla/oauth")["error"], "could not open browser");
  EXPECT_EQ(detail::tesla_generation().load(), 2);  // advanced all the same
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] opening system browser for Tesla linking 'https://druvak.example/tesla/oauth'\n"),
            std::string::npos);
  EXPECT_NE(log.find("  [oauth_bridge] could not open the system browser: RuntimeError('spawn failed')\n"),
            std::string::npos)
      << log;
}

// Spins until `done` holds, 30 s at most; whether it came in time.
bool soon(const std::function<bool()>& done) {
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30); !done();) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

bool ready(std::future<json>& call) { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Two waits of one kind run: one from a screen the page left without ending it, one for the
// screen it shows now. The link that comes is the newer wait's; the older one goes on waiting and
// takes the next link, once the newer has ended. Each round counts who got what and what the slot
// kept, since the waits' wake-ups race; every round starts from an empty slot.
TEST_F(WaitsTest, TheNewestWaitOfAKindTakesTheLink) {
  constexpr int kRounds = 300;
  const struct {
    const char* kind;
    detail::CallbackSlot& slot;
    std::function<json()> wait;
    std::function<void(const std::string& tag)> deliver;
    const char* key;   // the parameter that carries the tag
    const char* kept;  // what the slot holds after the round
  } kinds[] = {
      {"apple", detail::apple_slot(), [] { return open_apple_signin("https://appleid.apple.com/auth/authorize", 1e308); },
       [](const std::string& tag) { dispatch_callback_url("signinwithapple://callback?code=" + tag); }, "code",
       "signinwithapple://callback?code=old"},
      {"reset", detail::reset_password_slot(), [] { return wait_for_reset_password_callback(1e308); },
       [](const std::string& tag) { dispatch_callback_url("pellam://app-open?oid=" + tag); }, "oid", "(none)"},
      {"tesla", detail::tesla_slot(), [] { return wait_for_tesla_callback(1e308, detail::tesla_generation().load()); },
       [](const std::string& tag) { dispatch_callback_url("pellam://app-open?auth=" + tag); }, "auth", "(none)"},
  };
  ASSERT_EQ(open_tesla_signin("https://druvak.example/tesla/oauth")["generation"], 1);
  auto what = [](const json& result, const char* key) {
    return result["ok"] == true ? result["params"][key].get<std::string>() : result["error"].get<std::string>();
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    std::map<std::string, int> outcomes;
    for (int r = 0; r < kRounds; ++r) {
      const std::size_t opened = browser_->opened().size();
      // A sign-in has emptied its slot once it has asked the browser to open.
      auto running = [&](std::size_t n) {
        return k.slot.waits.waiting() == n && (&k.slot != &detail::apple_slot() || browser_->opened().size() == opened + n);
      };
      std::future<json> older = std::async(std::launch::async, k.wait);
      const bool one = soon([&] { return running(1); });
      std::future<json> newer = std::async(std::launch::async, k.wait);
      const bool two = one && soon([&] { return running(2); });
      if (two) k.deliver("new");
      // Links for whatever still waits, so every round ends.
      soon([&] { return ready(older) || ready(newer); });
      while (!ready(older) || !ready(newer)) {
        k.deliver("old");
        soon([&] { return ready(older) && ready(newer); });
      }
      const std::string outcome = !two ? "the two waits never ran together"
                                       : "newer got " + what(newer.get(), k.key) + ", older got " +
                                             what(older.get(), k.key) + ", the slot kept " + slot_url(k.slot);
      outcomes[outcome]++;
      std::lock_guard<std::mutex> lock(k.slot.lock);
      k.slot.url.reset();
      k.slot.event.clear();
    }
    EXPECT_EQ(outcomes,
              (std::map<std::string, int>{{std::string("newer got new, older got old, the slot kept ") + k.kept, kRounds}}));
  }
}

// A sign-in's own browser may deliver the return before the sign-in waits for it; an older
// sign-in still running leaves it to the newer one all the same, and takes the next.
TEST_F(WaitsTest, AReturnDuringTheNewerSignInsHandOffIsItsOwn) {
  constexpr int kRounds = 100;
  std::map<std::string, int> outcomes;
  for (int r = 0; r < kRounds; ++r) {
    browser_->on_open = nullptr;
    const std::size_t opened = browser_->opened().size();
    auto older = std::async(std::launch::async, [] { return open_apple_signin("https://appleid.apple.com/auth/authorize", 1e308); });
    ASSERT_TRUE(soon([&] { return detail::apple_slot().waits.waiting() == 1 && browser_->opened().size() == opened + 1; }));
    browser_->on_open = [](const std::string&) {
      dispatch_callback_url("signinwithapple://callback?code=newer");
      return true;
    };
    const json newer = open_apple_signin("https://appleid.apple.com/auth/authorize", 30);
    deliver_apple_callback("signinwithapple://callback?code=older");
    outcomes["newer got " + newer.dump() + ", older got " + older.get().dump()]++;
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{R"(newer got {"ok":true,"params":{"code":"newer"}}, )"
                                                   R"(older got {"ok":true,"params":{"code":"older"}})",
                                                   kRounds}}));
}

// A page may start any number of waits that never end. Of each kind only the newest few go on
// waiting: each one beyond them ends an older one with its time-out answer, and a return that
// comes later reaches the ones still waiting.
TEST_F(WaitsTest, OfEachKindOnlyTheNewestFewWait) {
  const std::string timed_out = detail::failure("timed out").dump();
  const struct {
    const char* kind;
    std::function<json(double timeout)> wait;
    std::function<void()> deliver;
  } kinds[] = {
      {"apple", [](double t) { return open_apple_signin("https://appleid.apple.com/auth/authorize", t); },
       [] { deliver_apple_callback("signinwithapple://callback?code=c"); }},
      {"reset", [](double t) { return wait_for_reset_password_callback(t); },
       [] { deliver_reset_password_callback("pellam://app-open?oid=o"); }},
      {"tesla", [](double t) { return wait_for_tesla_callback(t, std::nullopt); },
       [] { deliver_tesla_callback("pellam://app-open?auth=a"); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const testutil::WaitAnswers answers = testutil::answers_of_parked_waits(
        2 * WAITS_OF_A_KIND + 1, WAITS_OF_A_KIND + 1, [&](double t) { return k.wait(t).dump(); }, k.deliver);
    EXPECT_EQ(answers.early, std::vector<std::string>(WAITS_OF_A_KIND + 1, timed_out));
    EXPECT_EQ(answers.late.size(), WAITS_OF_A_KIND);
    EXPECT_EQ(std::count(answers.late.begin(), answers.late.end(), timed_out), 0);
  }
}

}  // namespace
}  // namespace core::oauth_bridge
