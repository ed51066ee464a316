#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/locale_guard.h"
#include "support/test_util.h"

namespace core::json_text {
namespace {

TEST(JsonText, WritesAsciiWithTheRecordFilesSeparators) {
  struct {
    json value;
    const char* one_line;
  } cases[] = {
      {json::parse(R"({"b": 1, "a": [true, false, null], "c": {}})"), R"({"b": 1, "a": [true, false, null], "c": {}})"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", R"("caf\u00e9 \u2014 \ud83d\ude00")"},
      {"q\"b\\s/ \n\r\t\b\f", R"("q\"b\\s/ \n\r\t\b\f")"},
      {std::string("nul\0 bell\x07 del\x7F", 15), R"("nul\u0000 bell\u0007 del\u007f")"},
      {"bad \xFF\xC3 utf8", R"("bad \ufffd\ufffd utf8")"},
      {json::array({0, -7, 18446744073709551615ull, -9223372036854775807LL - 1}),
       "[0, -7, 18446744073709551615, -9223372036854775808]"},
      {json::array({0.1, 37.0, 1e16, 1e-05, 0.0001, -0.0, 1714550400.123456, 1e300}),
       "[0.1, 37.0, 1e+16, 1e-05, 0.0001, -0.0, 1714550400.123456, 1e+300]"},
      {json::array({std::nan(""), INFINITY}), "[null, null]"},
      {json::object({{"\xC3\xA9", "k"}}), R"({"\u00e9": "k"})"},
  };
  testutil::ScopedCommaLocale comma;  // number texts must not follow the locale
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one_line);
    EXPECT_EQ(dump(c.value), c.one_line);
  }
}

TEST(JsonText, IndentsEachMemberOnALineOfItsOwn) {
  const json v = json::parse(R"([{"name": "a", "tags": ["x", "y"], "empty": [], "none": {}}, 3])");
  EXPECT_EQ(dump(v, 2),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"tags\": [\n"
            "      \"x\",\n"
            "      \"y\"\n"
            "    ],\n"
            "    \"empty\": [],\n"
            "    \"none\": {}\n"
            "  },\n"
            "  3\n"
            "]");
  // Written as if nested one level deep: ready to splice into an enclosing array.
  std::string out = "[\n  ";
  append(out, v[0]["tags"], 2, 1);
  EXPECT_EQ(out, "[\n  [\n    \"x\",\n    \"y\"\n  ]");
}

// A random JSON value of small depth: keys and texts with escapes and non-ASCII, numbers of
// every kind.
json random_value(std::mt19937& rng, int depth) {
  static const char* texts[] = {"", "a", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "q\"\\", "\n\t", "x\x01", "\xE2\x80\x94", "ABC"};
  auto text = [&] { return std::string(texts[rng() % 9]) + texts[rng() % 9]; };
  switch (depth <= 0 ? rng() % 5 : rng() % 7) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 60);
    case 4: return text();
    case 5: {
      json a = json::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth - 1));
      return a;
    }
    default: {
      json o = json::object();
      for (unsigned i = rng() % 4; i > 0; --i) o[text()] = random_value(rng, depth - 1);
      return o;
    }
  }
}

// The fast check against the plain definition: a text is in the written form when parsing it and
// writing it back gives the very same text.
bool reference_is_written_form(const std::string& text, int indent) {
  json v = json::parse(text, nullptr, false);
  return !v.is_discarded() && dump(v, indent) == text;
}

TEST(JsonText, RecognisesItsOwnTextAndNothingElse) {
  std::mt19937 rng(12345);
  const char replacements[] = {' ', '\n', ',', '"', '\\', '0', '1', 'e', '.', '[', '}', 'u', 'A'};
  int mutated_true = 0;
  for (int i = 0; i < 400; ++i) {
    const int indent = i % 2 == 0 ? 2 : -1;
    const json v = random_value(rng, 3);
    const std::string text = dump(v, indent);
    ASSERT_TRUE(is_written_form(text, indent)) << text;
    // One byte changed, dropped or doubled: the fast check agrees with the plain definition.
    for (int m = 0; m < 10; ++m) {
      std::string bad = text;
      const size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = replacements[rng() % sizeof replacements]; break;
        case 1: bad.erase(at, 1); break;
        default: bad.insert(at, 1, bad[at]); break;
      }
      const bool want = reference_is_written_form(bad, indent);
      mutated_true += want;
      ASSERT_EQ(is_written_form(bad, indent), want) << "text: " << text << "\nchanged: " << bad;
    }
  }
  EXPECT_GT(mutated_true, 0);  // some changes keep the written form (a digit for a digit)
}

TEST(JsonText, WrittenFormCheckRefusesNearMisses) {
  const char* cases[] = {
      "[1, 2]",                 // one-line separators in an indented file
      "[\n  1\n]\n",            // a line end after the last bracket
      "[\n  1.50\n]",           // not the shortest number text
      "[\n  \"\\u0041\"\n]",    // an escape where the character itself is written
      "[\n  \"\\u00E9\"\n]",    // upper-case hex
      "[\n  \"\xC3\xA9\"\n]",   // non-ASCII written as it is
      "[\n  {\n    \"a\": 1,\n    \"a\": 2\n  }\n]",  // a repeated key
      "[\n  1,\n]",             // not JSON
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(is_written_form(c, 2));
  }
  EXPECT_TRUE(is_written_form("[\n  \"\\u00e9\"\n]", 2));
  EXPECT_TRUE(is_written_form("[]", 2));
}

// Every file we read back goes through parse(): a value nested deeper than the bound, or a number
// no double holds, is refused as unreadable text before anything could recurse over it.
TEST(JsonText, ReadsNothingNestedDeeperThanTheBound) {
  using testutil::nested_json;
  const std::string too_deep = "JSONDecodeError('JSON text nested deeper than 512 levels')";
  struct {
    std::string text;
    std::string error;  // "" when it reads; a trailing '*' matches any rest
  } cases[] = {
      {nested_json(MAX_DEPTH), ""},
      {"{\"a\": " + nested_json(MAX_DEPTH - 2, "{}") + "}", ""},
      {nested_json(MAX_DEPTH + 1), too_deep},
      {"{\"version\": \"1.0\", \"deep\": " + nested_json(200000) + "}", too_deep},
      {"[" + std::string(200000, '{'), too_deep},  // not even JSON: refused before the parser
      {"[\"" + std::string(200000, '[') + "\"]", ""},  // brackets in a string are text
      {"{\"size\": 1e400}", "JSONDecodeError(\"[json.exception.out_of_range.406] number overflow parsing '*"},
      {"[1" + std::string(400, '0') + "]", "JSONDecodeError(\"[json.exception.out_of_range.406] number overflow parsing '*"},
      {"[-1e400]", "JSONDecodeError(\"[json.exception.out_of_range.406] number overflow parsing '*"},
      {"[1e-400]", ""},  // too small for a double is zero, not an error
      {"[1,]", "JSONDecodeError(\"[json.exception.parse_error.101] *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    for (const std::string& got : {testutil::thrown_repr([&] { parse(c.text); }),
                                   testutil::thrown_repr([&] { parse<nlohmann::json>(c.text); })}) {
      if (c.error.empty())
        EXPECT_EQ(got, "(no error)");
      else if (c.error.back() == '*')
        EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << got;
      else
        EXPECT_EQ(got, c.error);
    }
  }
  // Keys keep their order, as the record files need.
  EXPECT_EQ(dump(parse(R"({"b": 1, "a": 2})")), R"({"b": 1, "a": 2})");
}

// A history file in the written form is extended without being parsed: the check that allows it
// must refuse what parse() refuses, or a record would be spliced into a file that reads as empty.
TEST(JsonText, WrittenFormCheckKeepsTheSameBound) {
  for (const int indent : {-1, 2}) {
    for (const int levels : {MAX_DEPTH, MAX_DEPTH + 1}) {
      SCOPED_TRACE(std::to_string(indent) + " " + std::to_string(levels));
      json v = json::array();
      for (int i = 1; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
      }
      const std::string text = dump(v, indent);
      ASSERT_TRUE(nested_deeper_than(text, levels - 1) && !nested_deeper_than(text, levels));
      EXPECT_EQ(is_written_form(text, indent), levels <= MAX_DEPTH);
    }
  }
}

}  // namespace
}  // namespace core::json_text
