#include "core/csv.h"

#include <gtest/gtest.h>

using core::csv::append_record;
using core::csv::parse;
using Records = std::vector<std::vector<std::string>>;

TEST(Csv, QuotesOnlyWhereNeeded) {
  std::string out;
  append_record(out, {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\r", "", "semi;colon|bar"});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",,semi;colon|bar\r\n");
}

TEST(Csv, ReadsWhatItWritesAndCommonVariants) {
  std::string written;
  append_record(written, {"h1", "h2"});
  append_record(written, {"a,b", "q\"\r\nx"});
  EXPECT_EQ(parse(written), (Records{{"h1", "h2"}, {"a,b", "q\"\r\nx"}}));

  const struct {
    const char* text;
    Records records;
  } cases[] = {
      {"", {}},
      {"a,b", {{"a", "b"}}},
      {"a,b,\n", {{"a", "b", ""}}},
      {"a\rb\nc\r\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"a\r\n\r\nb\n", {{"a"}, {}, {"b"}}},
      {"x\"y,z", {{"x\"y", "z"}}},            // a quote inside an unquoted cell is a character
      {"\"ab\"cd,e", {{"abcd", "e"}}},        // text after the closing quote joins the cell
      {"\"open,\nrest", {{"open,\nrest"}}},   // an unterminated quote runs to the end
      {"\"\"", {{""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.records) << c.text;
}
