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
      {"password=p\xC2\xA0rest", "password=***\xC2\xA0rest"},           // stops at a no-break space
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
      {"authorization = x", "authorization = x"},  // not a header, not key=value
      {"https://user:pass@host/x and ftp://tok@h:21/", "https://***@host/x and ftp://***@h:21/"},
      {"https://host/p?e=a@b.c", "https://host/p?e=a@b.c"},  // an @ after the host is no user
      {R"({"Authorization": "Bearer x", 'api_key': 'k', "auth_hint": "y"})",
       R"({"Authorization": "***", 'api_key': '***', "auth_hint": "y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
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

}  // namespace
}  // namespace core::logsafe
