#include "platform/toolkit/bridge_limits.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace platform::toolkit {
namespace {

std::string nested(int levels) { return testutil::nested_json(levels); }

// The Error a page gets for arguments it sent as `sent`, or "taken".
std::string refusal(const std::string& sent) {
  try {
    read_arguments(sent);
    return "taken";
  } catch (const ArgumentsRefused& e) {
    return e.what();
  }
}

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

// The bridge's reading of what the page sends: the text JSON.stringify writes for the argument
// list (lone halves of a pair as lower-case escapes, other text as it is). Each lone half arrives
// as U+FFFD and everything else exactly as it was; what is not a JSON list is refused.
TEST(ReadArguments, LoneSurrogatesBecomeTheReplacementCharacter) {
  using json = nlohmann::ordered_json;
  const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, a pair in UTF-16
  struct Case {
    std::string sent;
    json args;  // null: refused as malformed
  } cases[] = {
      {R"(["ab\ud83d"])", json::array({"ab" + fffd})},  // cut after the high half
      {R"(["\ude00cd"])", json::array({fffd + "cd"})},  // begins with the low half
      {R"(["\ud83d\ude00"])", json::array({grin})},     // a pair stays
      {R"(["\uD83D\uDE00", "\uDE00"])", json::array({grin, fffd})},  // upper-case hex too
      {R"(["\ud83d\ud83d\ude00"])", json::array({fffd + grin})},  // two highs, then a low
      {R"(["\ude00\ud83d"])", json::array({fffd + fffd})},        // the wrong way round
      {R"(["\ud83d\u0041"])", json::array({fffd + "A"})},         // a high before another escape
      {R"(["\ud83d\n"])", json::array({fffd + "\n"})},
      {R"(["\\udc00"])", json::array({"\\udc00"})},                // an escaped backslash, then text
      {R"(["\\\udc00"])", json::array({"\\" + fffd})},           // ...then a real escape
      {R"(["\"\udc00", {"\ud800": 1}])", json::array({"\"" + fffd, {{fffd, 1}}})},  // in keys too
      {"[\"caf\xC3\xA9 \\ud83d\", {\"name\": \"\\ude00x\"}]", json::array({"caf\xC3\xA9 " + fffd, {{"name", fffd + "x"}}})},
      {R"(["\u00e9\u2014"])", json::array({"\xC3\xA9\xE2\x80\x94"})},
      {R"(["\ud83"])", nullptr},  // not an escape
      {R"(["\ud83d)", nullptr},   // a string never closed
      {R"({"a": "\ud83d"})", nullptr},  // not a list
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    if (c.args.is_null())
      EXPECT_EQ(refusal(c.sent), "malformed arguments");
    else
      EXPECT_EQ(read_arguments(c.sent), c.args);
  }
}

// Depth is refused before the text is read as JSON at all.
TEST(ReadArguments, RefusesArgumentsNestedTooDeep) {
  EXPECT_EQ(refusal(nested(100000)), "arguments nested too deeply (more than 256 levels)");
  EXPECT_EQ(refusal("[" + std::string(100000, '{')), "arguments nested too deeply (more than 256 levels)");
  EXPECT_EQ(refusal(nested(MAX_ARGS_DEPTH)), "taken");
}

}  // namespace
}  // namespace platform::toolkit
