#include "platform/toolkit/bridge_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::toolkit {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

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

}  // namespace
}  // namespace platform::toolkit
