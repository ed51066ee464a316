/*
 * Checks the request parser on byte strings alone, with no socket. Finding where a head ends is
 * tested apart from parsing that head, and a Content-Length value has its own parser. A parsed
 * head reports status 0 when accepted, otherwise the HTTP status to refuse it with.
 */
#include "net/http_request.h"

#include <climits>

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(HttpRequest, HeadEndsAtTheFirstEmptyLineWhateverTheLineEnds) {
  struct {
    std::string bytes;
    // Offset just past the empty line, where a body would start: 16 bytes of request line, 9 of
    // Host and 2 of CRLF give 27. While that line is incomplete, even by a lone CR, it is npos.
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(find_head_end(c.bytes), c.end);
  }
}

TEST(HttpRequest, ReadsMethodTargetVersionAndHeaders) {
  ParseResult p = parse_request_head(
      "POST /google?x=1#f HTTP/1.1\r\nHost:   127.0.0.1:38251 \t\r\nX-Empty:\r\norigin: http://a\r\nHOST: second\r\n\r\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.request.method, "POST");
  EXPECT_EQ(p.request.target, "/google?x=1#f");
  EXPECT_EQ(p.request.path(), "/google");
  EXPECT_EQ(p.request.version, "HTTP/1.1");
  ASSERT_NE(p.request.header("host"), nullptr);
  EXPECT_EQ(*p.request.header("host"), "127.0.0.1:38251");  // the first of two, blanks trimmed
  EXPECT_EQ(*p.request.header("Origin"), "http://a");
  // A header sent without a value yields an empty string, unlike an absent one, which yields null.
  EXPECT_EQ(*p.request.header("x-empty"), "");
  EXPECT_EQ(p.request.header("Content-Length"), nullptr);
}

TEST(HttpRequest, RefusesMalformedHeadsWithTheirStatus) {
  std::string many = "GET / HTTP/1.1\r\n";
  // Counts from 0 through 100, so 101 short header lines: their number is refused, not their size.
  for (int i = 0; i <= 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // The head holding a NUL needs its explicit length of 26, since a plain literal would be cut at
  // that byte.
  struct {
    std::string head;
    int status;
  } cases[] = {
      {"\r\n", 400},
      {"GET /\r\n\r\n", 400},                         // HTTP/0.9 form
      {"GET  / HTTP/1.1\r\n\r\n", 400},               // two blanks
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},                // not a token
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},            // control character in the target
      {"GET / HTTP/1\r\n\r\n", 400},
      {"GET / FTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},    // blank before the colon
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {many + "\r\n", 431},
      {"GET /" + std::string(MAX_HEAD_BYTES, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    EXPECT_EQ(parse_request_head(c.head).status, c.status);
  }
  EXPECT_EQ(parse_request_head("GET / HTTP/1.0\r\n\r\n").status, 0);
}

// An empty optional means no number, distinct from 0. Values too large for long long clamp, the
// negative side to -LLONG_MAX rather than LLONG_MIN.
TEST(HttpRequest, ContentLengthForms) {
  struct {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"8192", 8192},   {" 12 ", 12},  {"+5", 5},        {"-1", -1},         {"0", 0},
      {"007", 7},       {"", {}},      {"abc", {}},      {"1 2", {}},        {"1.0", {}},
      {"+", {}},        {"0x10", {}},  {"\xd9\xa1", {}},  // an Arabic-Indic digit is no ASCII digit
      {"99999999999999999999999", LLONG_MAX},
      {"-99999999999999999999999", -LLONG_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_content_length(c.text), c.value);
  }
}

}  // namespace
}  // namespace net
