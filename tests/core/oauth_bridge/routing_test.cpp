// Callback parameters, percent normalisation, the router and the module's log writer.
#include <atomic>

#include "core/text.h"
#include "bridge_fixture.h"

namespace core::oauth_bridge {
namespace {

// A name counts when it directly follows "?", "#" or "&" and has a value: "xcode=1&code" yields
// nothing, as its last name lacks "=". Within a value a further "?" is plain text, as in
// "a?state=b", while "&" and "#" end it. Names are case-sensitive and unlisted ones such as "foo"
// are left out.
TEST(CallbackParams, TakenAfterDelimitersOnlyUndecodedLastOneWins) {
  struct {
    const char* url;
    const char* params;  // JSON, keys in order of first occurrence
  } cases[] = {
      {"signinwithapple://callback?code=a&state=s#id_token=t", R"({"code":"a","state":"s","id_token":"t"})"},
      {"x?code=a&code=b", R"({"code":"b"})"},
      {"x?state=1&code=2&state=3", R"({"state":"3","code":"2"})"},
      {"x?code=&state=x", R"({"state":"x"})"},
      {"x?Code=x", "{}"},
      {"x?xcode=1", "{}"},
      {"xcode=1&code", "{}"},
      {"x?state=a%20b+c", R"({"state":"a%20b+c"})"},
      {"x?code=a?state=b", R"({"code":"a?state=b"})"},
      {"x?foo=1&auth=z#oid=9&other=2", R"({"auth":"z","oid":"9"})"},
      {"pellam://app-open?oid=1&resetPassCode=2&username=a%40b", R"({"oid":"1","resetPassCode":"2","username":"a%40b"})"},
      {"x#access_token=t&error=e", R"({"access_token":"t","error":"e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Comparing the dumped text also fixes the key order: after state=1, code=2, state=3 the key
    // "state" keeps its first place but carries 3. Without known parameters the result is still an
    // object, just an empty one.
    EXPECT_EQ(extract_redirect_params(c.url, std::nullopt)->dump(), c.params);
  }
}

// An empty optional means the host was refused. User info, port and letter case take no part in
// the match, and a pattern has to begin at a label border: "evilgoogle.com" ends in the same text
// but is not below google.com.
TEST(CallbackParams, HostPatternsMatchTheHostOrWhatLiesBelowIt) {
  const std::vector<std::string> google = {"google.com"};
  EXPECT_TRUE(extract_redirect_params("https://accounts.google.com/x?code=1", google));
  EXPECT_TRUE(extract_redirect_params("https://me@ACCOUNTS.Google.com:443/?code=1", google));
  EXPECT_TRUE(extract_redirect_params("https://google.com?code=1", google));
  EXPECT_FALSE(extract_redirect_params("https://evilgoogle.com/?code=1", google));
  EXPECT_FALSE(extract_redirect_params("https://google.com.evil/?code=1", google));
  // No "//" follows the scheme, so there is no host to compare, and a pattern list then refuses
  // the URL.
  EXPECT_FALSE(extract_redirect_params("signinwithapple:callback?code=1", google));
}

// An error outranks a code in the same URL. Values stay encoded, so "4%2Fabc" keeps its escape,
// and a URL without known parameters becomes a failure, not an empty success.
TEST(CallbackParams, ResultFromAUrl) {
  struct {
    const char* url;
    const char* result;
  } cases[] = {
      {"x?error=access_denied&code=x", R"({"ok":false,"error":"access_denied"})"},
      {"signinwithapple://callback", R"({"ok":false,"error":"no params in callback"})"},
      {"", R"({"ok":false,"error":"no params in callback"})"},
      {"?code=4%2Fabc&state=s", R"({"ok":true,"params":{"code":"4%2Fabc","state":"s"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_from_url(c.url).dump(), c.result) << c.url;
}

// Each pass decodes the whole text once: "u%252540b" becomes "u%2540b", then "u%40b", then "u@b".
// The row with a count of 1 stops at "%41" instead of going on to "A".
TEST(PercentNormalization, DecodesAtMostThreeLevels) {
  struct {
    std::string in;
    std::string out;
    int passes = 3;
  } cases[] = {
      {"pellam://app-open%3Foid%3D1%26resetPassCode%3D2", "pellam://app-open?oid=1&resetPassCode=2"},
      {"u%252540b", "u@b"},              // a doubly encoded at sign
      {"%252525", "%"},                   // a percent sign encoded three levels deep
      {"%25252525", "%25"},               // four levels deep: one level stays
      {"%2541", "%41", 1},
      {"a+b%zz%4", "a+b%zz%4"},           // "+" and broken escapes stay
      {"%C3%A9t%C3%a9", "\xC3\xA9t\xC3\xA9"},
      {"%FF%C3x%A9", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_percent_encoding(c.in, c.passes), c.out) << c.in;
}

using RoutingTest = BridgeTest;

TEST_F(RoutingTest, EachUrlLandsInItsSlotOrIsDropped) {
  // The first three values double as indexes into the slots array below, so both must keep the
  // same order; dropped is 3 and matches no index.
  enum Where { apple, reset, tesla, dropped };
  struct {
    std::string url;
    Where where;
    std::string stored;  // what the slot then holds
  } cases[] = {
      {"signinwithapple://callback?code=a&state=s", apple, "signinwithapple://callback?code=a&state=s"},
      {"signinwithapple://callback%3Fcode%3Da", apple, "signinwithapple://callback%3Fcode%3Da"},
      {"signinwithapple://callback", apple, "signinwithapple://callback"},
      {"pellam://app-open%3Foid%3D1%26resetPassCode%3D2", reset, "pellam://app-open?oid=1&resetPassCode=2"},
      {"pellam://app-open?auth=x&oid=1", reset, "pellam://app-open?auth=x&oid=1"},
      {"pellam://app-open?auth=tok&state=9", tesla, "pellam://app-open?auth=tok&state=9"},
      {"pellam://app-open%3Fauth%3Dpellam%26error%3Daccess_denied", tesla,
       "pellam://app-open?auth=pellam&error=access_denied"},
      {"pellam://app-open?auth=tok&access_token=t", dropped, ""},
      {"pellam://app-open?auth=", dropped, ""},
      {"pellam://app-open?foo=1", dropped, ""},
      {"pellam://app-open%3Ffoo%3D%2541", dropped, ""},  // logged as received, not as decoded
      {"PELLAM://app-open?auth=1", dropped, ""},
      {"https://example.com/?code=1&oid=2", dropped, ""},
  };
  std::atomic<int> focused{0};
  set_focus_source([&] {
    return std::vector<FocusStep>{{"restore", [&] { ++focused; }}};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Slots are emptied between rows, or the previous row's URL would look like a wrong delivery.
    // The focus source and the log have to outlast this, as later rows and the checks after the
    // loop rely on them.
    detail::reset_for_tests();
    int before = focused;
    dispatch_callback_url(c.url);
    detail::CallbackSlot* slots[] = {&detail::apple_slot(), &detail::reset_password_slot(), &detail::tesla_slot()};
    for (int i = 0; i < 3; ++i) {
      bool mine = i == c.where;
      EXPECT_EQ(slot_url(*slots[i]), mine ? c.stored : "(none)");
      EXPECT_EQ(slots[i]->event.is_set(), mine);
    }
    EXPECT_EQ(focused - before, c.where == dropped ? 0 : 1);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] delivered callback: 'signinwithapple://callback?code=***&state=s'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  [oauth_bridge] delivered reset-password callback: 'pellam://app-open?oid=***&resetPassCode=***'\n"),
            std::string::npos);
  // A Tesla auth value links an account: masked like the redactor's secrets.
  EXPECT_NE(log.find("  [oauth_bridge] delivered Tesla callback: 'pellam://app-open?auth=***&state=9'\n"),
            std::string::npos);
  EXPECT_NE(log.find("  [oauth_bridge] unrecognized custom-scheme callback, ignoring: 'PELLAM://app-open?auth=***'\n"),
            std::string::npos);
  EXPECT_NE(log.find("  [oauth_bridge] unrecognized custom-scheme callback, ignoring: 'pellam://app-open%3Ffoo%3D%2541'\n"),
            std::string::npos)
      << log;
  for (const char* secret : {"auth=tok", "auth=x", "code=a&", "oid=1", "resetPassCode=2", "code%3Da"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A slot holds one URL, not a queue, so the second link replaces the first. A wait of 0 seconds
// still takes what is already stored.
TEST_F(RoutingTest, TheLaterDeliveryWins) {
  dispatch_callback_url("pellam://app-open?oid=first");
  dispatch_callback_url("pellam://app-open?oid=second");
  EXPECT_EQ(wait_for_reset_password_callback(0)["params"]["oid"], "second");
}

// Focusing is best effort: a step that throws is logged under its name, and the steps after it
// still run.
TEST_F(RoutingTest, FocusRunsEveryStepAndLogsTheOneThatFails) {
  std::vector<std::string> ran;
  set_focus_source([&] {
    return std::vector<FocusStep>{{"restore", [&] { throw std::runtime_error("window is gone"); }},
                                  {"show", [&] { ran.push_back("show"); }}};
  });
  dispatch_callback_url("signinwithapple://callback?state=1");
  EXPECT_EQ(ran, std::vector<std::string>{"show"});
  EXPECT_NE(log_text().find("  [oauth_bridge] window focus step restore failed: RuntimeError('window is gone')\n"),
            std::string::npos);

  // No window open (a second process): the slot is filled and nothing else happens.
  set_focus_source([] { return std::vector<FocusStep>{}; });
  dispatch_callback_url("signinwithapple://callback?state=2");
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?state=2");
}

// Masking keeps the text's own escapes where it can: a singly encoded code becomes "code%3D***".
// For the doubly encoded id_token the decoded text is written instead. A message with nothing to
// hide is not decoded at all, so its "%41" stays.
TEST_F(RoutingTest, LogWriterMasksSecretsEvenUnderEscapes) {
  struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"code=abc&state=x", "code=***&state=x"},
      {"delivered callback: 'signinwithapple://callback%3Fcode%3Dsecret%26state%3Ds'",
       "delivered callback: 'signinwithapple://callback%3Fcode%3D***%26state%3Ds'"},
      {"x%253Fid_token%253Ddeep", "x?id_token=***"},
      {"progress 100% done, state=%41", "progress 100% done, state=%41"},  // nothing hidden: as written
      {"{\"auth\": \"t0k\"}", "{\"auth\": \"***\"}"},
  };
  for (const auto& c : cases) log(c.message);
  // From here on this string hides the log function of the same name, so the messages have to be
  // written before it is declared.
  const std::string log = log_text();
  for (const auto& c : cases) EXPECT_NE(log.find("  [oauth_bridge] " + c.written + "\n"), std::string::npos) << log;
  for (const char* secret : {"abc", "secret", "deep", "t0k"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
}  // namespace core::oauth_bridge
