#include "platform/toolkit/bridge_limits.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace platform::toolkit {
namespace {

std::string nested(int levels) { return testutil::nested_json(levels); }

TEST(ArgumentsDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"[1,2]", 1, false},
      {"[[1]]", 1, true},
      {R"([{"a":{"b":[1]}}])", 3, true},
      {R"([{"a":{"b":[1]}}])", 4, false},
      {"[[],[],[]]", 2, false},  // siblings do not add up
      // Brackets inside strings, also after escaped quotes and backslashes, are text.
      {R"(["[[[[[{{{{"])", 1, false},
      {R"(["\"[[[[", "]]]"])", 1, false},
      {R"(["\\", [[1]]])", 2, true},
      {R"(["\\\"[[[["])", 1, false},
      {nested(MAX_ARGS_DEPTH), MAX_ARGS_DEPTH, false},
      {nested(MAX_ARGS_DEPTH + 1), MAX_ARGS_DEPTH, true},
      {nested(100000), MAX_ARGS_DEPTH, true},
      {"[" + std::string(100000, '{'), MAX_ARGS_DEPTH, true},  // not even JSON: still refused early
  };
  for (const auto& c : cases) EXPECT_EQ(nested_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 80);
}

// What JSON.stringify writes for strings cut inside a pair: each lone half becomes U+FFFD, and
// everything else stays exactly as it was, so the parser takes the text.
TEST(LoneSurrogates, BecomeTheReplacementCharacter) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"(["ab\ud83d"])", R"(["ab\ufffd"])"},                       // cut after the high half
      {R"(["\ude00cd"])", R"(["\ufffdcd"])"},                       // begins with the low half
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},               // a pair stays
      {R"(["\uD83D\uDE00", "\uDE00"])", R"(["\uD83D\uDE00", "\ufffd"])"},  // upper-case hex too
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},   // two highs, then a low
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},               // the wrong way round
      {R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},               // a high before another escape
      {R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {R"(["\\udc00"])", R"(["\\udc00"])"},                         // an escaped backslash, then text
      {R"(["\\\udc00"])", R"(["\\\ufffd"])"},                     // ...then a real escape
      {R"(["\"\udc00", {"\ud800": 1}])", R"(["\"\ufffd", {"\ufffd": 1}])"},  // in keys too
      {R"(["\u00e9\u2014"])", R"(["\u00e9\u2014"])"},
      {R"(["\ud83"])", R"(["\ud83"])"},  // not an escape: the parser refuses it as before
      {R"(["\ud83d)", R"(["\ufffd)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    replace_lone_surrogates(text);
    EXPECT_EQ(text, c.want);
  }
  // The page's text of a cut string, from the parser's point of view.
  std::string cut = R"(["caf\u00e9 \ud83d", {"name": "\ude00x"}])";
  replace_lone_surrogates(cut);
  EXPECT_EQ(nlohmann::json::parse(cut), nlohmann::json::parse("[\"caf\u00e9 \ufffd\", {\"name\": \"\ufffdx\"}]"));
}

}  // namespace
}  // namespace platform::toolkit
