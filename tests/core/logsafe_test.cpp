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
      {"authorization_code=abc&token=def", "authorization_code=abc&token=def"},  // key inside a name
      {"xcode=1 _oid=2 9otp=3", "xcode=1 _oid=2 9otp=3"},
      {"\xC3\xA9oid=2", "\xC3\xA9oid=2"},                                // a letter of another script
      {"\xE2\x80\x94oid=2", "\xE2\x80\x94oid=***"},                      // a dash is no letter
      {"codes=1 code=&x code=#y code= z code='q'", "codes=1 code=&x code=#y code= z code='q'"},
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

TEST(Redact, NeverFailsOnBrokenBytes) {
  const std::string junk = "\xFF\xFE code=\x80\x81 \xC3";
  EXPECT_EQ(redact(junk), "\xFF\xFE code=*** \xC3");
}

}  // namespace
}  // namespace core::logsafe
