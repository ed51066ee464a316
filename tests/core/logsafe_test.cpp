#include "core/logsafe.h"

#include <gtest/gtest.h>

namespace core::logsafe {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(Redact, KeyValueForm) {
  const Case cases[] = {
      {"https://x/cb?code=abc123&state=s#frag", "https://x/cb?code=***&state=s#frag"},
      {"a?access_token=t1#x", "a?access_token=***#x"},
      {"ID_TOKEN=zz and more", "ID_TOKEN=*** and more"},                 // keeps its letter case
      {"authorization_code=abc&csrf_token=def", "authorization_code=abc&csrf_token=def"},  // inside a name
      {"xcode=1 _oid=2 9otp=3", "xcode=1 _oid=2 9otp=3"},
      {"\xC3\xA9oid=2", "\xC3\xA9oid=2"},                                // a letter of another script
      {"\xE2\x80\x94oid=2", "\xE2\x80\x94oid=***"},                      // a dash is no letter
      {"codes=1 code=&x code=#y code= z", "codes=1 code=&x code=#y code= z"},
      {"end code=", "end code="},
      {"password=p\xE2\x80\x83rest", "password=***\xE2\x80\x83rest"},   // stops at an em space
      {"nothing to see", "nothing to see"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, ResetCallbackUrlHidesBothSecrets) {
  EXPECT_EQ(redact("start argv=['/opt/Korrin', 'pellam://app-open?oid=9f1c&resetPassCode=77X1']"),
            "start argv=['/opt/Korrin', 'pellam://app-open?oid=***&resetPassCode=***']");
}

TEST(Redact, QuotedMapForm) {
  const Case cases[] = {
      {R"({"access_token": "abc", "user": "bob"})", R"({"access_token": "***", "user": "bob"})"},
      {R"({'refresh_token' :  'r1', 'n': 1})", R"({'refresh_token' :  '***', 'n': 1})"},
      {R"({"otp": ""})", R"({"otp": "***"})"},
      {R"({"code": 123, "oid": null, "hotp": true})", R"({"code": 123, "oid": null, "hotp": true})"},
      {"{\"password\": \"runs past\nthe line\"}", "{\"password\": \"runs past\nthe line\"}"},
      {R"({"Password":'mixed'})", R"({"Password":'***'})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// Before a key stands no letter or number of any script; a combining mark is neither (the C
// library's class once counted the Thai vowel sign as a letter and left the secret in clear).
TEST(Redact, WordBoundaryUsesTheUnicodeClasses) {
  const Case cases[] = {
      {"\xE0\xB8\xB1" "code=SECRET", "\xE0\xB8\xB1" "code=***"},  // U+0E31, a combining vowel sign
      {"\xCC\x81oid=SECRET", "\xCC\x81oid=***"},              // U+0301, a combining accent
      {"\xD9\xA3" "code=1", "\xD9\xA3" "code=1"},                  // U+0663, an Arabic-Indic digit
      {"\xE2\x85\xA0" "code=1", "\xE2\x85\xA0" "code=1"},          // U+2160, a Roman numeral
      {"\xE4\xB8\xAD" "code=1", "\xE4\xB8\xAD" "code=1"},          // a CJK letter
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// "Any letter case" is every case of every letter, not only ASCII's: the key is written back as
// it stood.
TEST(Redact, KeysMatchInAnyLetterCase) {
  const Case cases[] = {
      {"PASSWORD=x", "PASSWORD=***"},
      {"pa\xC5\xBF\xC5\xBFword=hunter2", "pa\xC5\xBF\xC5\xBFword=***"},  // long s
      {"to\xE2\x84\xAA" "en=abc", "to\xE2\x84\xAA" "en=***"},              // Kelvin sign for k
      {"o\xC4\xB0" "d=1&o\xC4\xB1" "d=2", "o\xC4\xB0" "d=***&o\xC4\xB1" "d=***"},  // Turkish I
      {R"({"PA\u017fSWORD": "x"})", R"({"PA\u017fSWORD": "x"})"},  // an escape is not the letter
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// Credentials beyond the sign-in codes: presigned URLs, authorisation headers, passwords in URLs
// and the usual names of tokens and keys.
TEST(Redact, CredentialsOfUrlsHeadersAndServices) {
  const Case cases[] = {
      {"PUT https://b.s3.amazonaws.com/k.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F2026"
       "&X-Amz-Date=20260101T000000Z&X-Amz-Security-Token=FQoG&X-Amz-SignedHeaders=host&X-Amz-Signature=9f8e",
       "PUT https://b.s3.amazonaws.com/k.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
       "&X-Amz-Date=20260101T000000Z&X-Amz-Security-Token=***&X-Amz-SignedHeaders=host&X-Amz-Signature=***"},
      {"?token=t&auth=a&secret=s&api_key=k&API_KEY=K", "?token=***&auth=***&secret=***&api_key=***&API_KEY=***"},
      {"Authorization: Bearer eyJ.abc.def", "Authorization: ***"},
      {"proxy-authorization:Basic dXNlcjpw\nnext line", "proxy-authorization:***\nnext line"},
      {"https://user:pass@host/x and ftp://tok@h:21/", "https://***@host/x and ftp://***@h:21/"},
      {"https://host/p?e=a@b.c", "https://host/p?e=a@b.c"},  // an @ after the host is no user
      {R"({"Authorization": "Bearer x", 'api_key': 'k', "auth_hint": "y"})",
       R"({"Authorization": "***", 'api_key': '***', "auth_hint": "y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// What reaches the log from the page's console and log_diag in other forms than a query string:
// the secret is masked, and a name in which a key only ends (a letter, digit or underscore
// before it) is left alone.
TEST(Redact, SecretsOutsideQueryStringsAndNamesThatOnlyEndInAKey) {
  const Case cases[] = {
      // A Bearer value, wherever it stands.
      {"authorization=Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln&x=1", "authorization=***&x=1"},
      {"fetch sent Bearer abc.def-ghi_jkl~ to /api", "fetch sent Bearer *** to /api"},
      {"headers {Authorization: 'Bearer abc'}", "headers {Authorization: '***'}"},
      // A key, then ": " or " = ".
      {"password: hunter2 next", "password: *** next"},
      {"password = hunter2 next", "password = *** next"},
      {"Password :hunter2", "Password :***"},
      {"login otp: 123456 for bo", "login otp: *** for bo"},
      {"password: \"correct horse\" ok", "password: \"***\" ok"},
      // Headers: their whole value, to the end of the line.
      {"X-Amz-Security-Token: FQoGZXIvYXdz EXTRA\nnext", "X-Amz-Security-Token: ***\nnext"},
      {"Cookie: sid=abc; theme=dark", "Cookie: ***"},
      {"set-cookie: sid=abc; Path=/; HttpOnly", "set-cookie: ***"},
      {"X-Api-Key: k-123 extra", "X-Api-Key: ***"},
      // A user and password without a scheme before them.
      {"GET //user:pa55@cdn.example.com/x", "GET //***@cdn.example.com/x"},
      // The signatures of presigned URLs.
      {"https://d.cloudfront.net/v.mp4?Expires=1&Signature=a~b-c&Key-Pair-Id=K",
       "https://d.cloudfront.net/v.mp4?Expires=1&Signature=***&Key-Pair-Id=K"},
      {"https://storage.googleapis.com/b/o?X-Goog-Date=1&X-Goog-Signature=9f8e",
       "https://storage.googleapis.com/b/o?X-Goog-Date=1&X-Goog-Signature=***"},
      {"https://a.blob.core.windows.net/c/b?sv=2022&sig=abc%2Bdef",
       "https://a.blob.core.windows.net/c/b?sv=2022&sig=***"},
      // A value holding a quote or a no-break space is masked whole; a quote that closes the text
      // around the pair ends it.
      {"password=it's-mine next", "password=*** next"},
      {"code=ab'cd&state=s", "code=***&state=s"},
      {"password='it's' next", "password='***' next"},
      {"{'password': 'it's', 'n': 'm'}", "{'password': '***', 'n': 'm'}"},
      {"password=p\xC2\xA0rest next", "password=*** next"},              // U+00A0
      {"password=p\xE2\x80\xAFrest", "password=***"},                     // U+202F, narrow
      {"['pellam://app-open?oid=9f1c']", "['pellam://app-open?oid=***']"},
      {"[\"a?code=abc\",\"b\"]", "[\"a?code=***\",\"b\"]"},

      // Names in which a key follows a letter, digit or underscore, and other near misses.
      {"authorization_code=abc barcode = 123 db_password: x", "authorization_code=abc barcode = 123 db_password: x"},
      {"barcode: 1 db_password = x x2sig=1 my_token: t", "barcode: 1 db_password = x x2sig=1 my_token: t"},
      {"MyCookie: a=1", "MyCookie: a=1"},
      {"code= z password: ", "code= z password: "},                        // no value after the sign
      {"Bearers abc, the bearer", "Bearers abc, the bearer"},
      {"//cdn.example.com/img@2x.png // @ts-ignore", "//cdn.example.com/img@2x.png // @ts-ignore"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
  // Masking twice changes nothing more.
  for (const auto& c : cases) EXPECT_EQ(redact(c.out), c.out) << c.out;
}

// A quoted value is masked whole: to its closing quote past escaped ones, and in key=value form too.
TEST(Redact, QuotedValuesAreMaskedWhole) {
  const Case cases[] = {
      {R"({"password": "ab\"cd", "n": 1})", R"({"password": "***", "n": 1})"},
      {R"({'secret': 'it\'s', 'n': 1})", R"({'secret': '***', 'n': 1})"},
      {R"({"password": "a\\", "n": "b"})", R"({"password": "***", "n": "b"})"},
      {R"(password="hunter 2" next)", R"(password="***" next)"},
      {"code='q' code=\"\"", "code='***' code=\"***\""},
      {"password=\"runs on\nnext", "password=\"***\nnext"},  // no closing quote: to the line's end
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, NeverFailsOnBrokenBytes) {
  const std::string junk = "\xFF\xFE code=\x80\x81 \xC3";
  EXPECT_EQ(redact(junk), "\xFF\xFE code=*** \xC3");
}

// A callback URL on the command line can carry its secret percent-encoded, once or several
// times; the log line must not show it in any encoding, and decoding must not forge a line.
TEST(Redact, SecretsUnderPercentEscapes) {
  const Case cases[] = {
      {"argv=['pellam://app-open%3Fauth%3Dt0k']", "argv=['pellam://app-open?auth=***']"},
      {"x%253Fid_token%253Ddeep&y", "x?id_token=***&y"},
      {"plain code=abc", "plain code=***"},                              // nothing encoded
      {"100% done, state=%41%42", "100% done, state=%41%42"},           // nothing hidden: as written
      {"%3Fcode%3Dsecret%0A2026-01-01T00:00:00  STARTUP FAILED:",       // decoded, it stays one line
       "?code=***\\n2026-01-01T00:00:00  STARTUP FAILED:"},
      {"oid%3D%FF%FE", "oid=***"},                                        // not UTF-8 once decoded
  };
  for (const auto& c : cases) EXPECT_EQ(redact_through_escapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::logsafe
