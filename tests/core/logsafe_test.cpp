#include "core/logsafe.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace core::logsafe {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// One text as a writer may hand it over: what the log holds of it, and the secret that must not
// be there (none for a text that stays as it is).
struct Form {
  const char* in;
  const char* out;
  const char* secret = nullptr;
};

// Every form in which a secret reached the log, and beside them the texts that must come through
// whole: names in which a key only ends, empty values, and the text around each masked value.
TEST(Redact, MasksEveryFormOfASecretAndNothingAroundIt) {
  const Form forms[] = {
      // The keys, in any letter case; a name of several words only as a whole.
      {"?token=hunter2&x=1", "?token=***&x=1", "hunter2"},
      {"SECRET=hunter2 passwd=hunter2 Pwd=hunter2 next", "SECRET=*** passwd=*** Pwd=*** next", "hunter2"},
      {"session=hunter2 SessionId=hunter2 jwt=hunter2 next", "session=*** SessionId=*** jwt=*** next", "hunter2"},
      {"apiKey=hunter2 api-key=hunter2 x-goog-api-key=hunter2 next", "apiKey=*** api-key=*** x-goog-api-key=*** next",
       "hunter2"},
      {"secret_key=hunter2 private_key=hunter2 api_key=hunter2 ACCESS_KEY=hunter2",
       "secret_key=*** private_key=*** api_key=*** ACCESS_KEY=***", "hunter2"},
      {"X-Goog-Api-Key: hunter2", "X-Goog-Api-Key: ***", "hunter2"},
      // Between key and value: a blank after "=" only, ": ", " = ", " => ", "=" escaped.
      {"password= hunter2 next", "password= *** next", "hunter2"},
      {"pwd: hunter2 next", "pwd: *** next", "hunter2"},
      {"secret = hunter2 next", "secret = *** next", "hunter2"},
      {"passwd => 'hunter2', next", "passwd => '***', next", "hunter2"},
      {"{'password' => 'hunter2', 'n' => 1}", "{'password' => '***', 'n' => 1}", "hunter2"},
      {"a?password%3Dhunter2%26next%3D1", "a?password%3D***%26next%3D1", "hunter2"},
      {"a%3Fn%3D1%26token%3dhunter2", "a%3Fn%3D1%26token%3d***", "hunter2"},
      {R"({"u":"a?password\u003dhunter2\u0026n=1"})", R"({"u":"a?password\u003d***\u0026n=1"})", "hunter2"},
      // JSON: a line break (as written, or escaped as a page's line holds it) or blanks between key
      // and value, a number, JSON inside a JSON string.
      {"{\"password\":\n  \"hunter2\", \"n\": 1}", "{\"password\":\n  \"***\", \"n\": 1}", "hunter2"},
      {R"({\n  "password":\n  "hunter2"\n})", R"({\n  "password":\n  "***"\n})", "hunter2"},
      {R"({"password"   :   "hunter2"})", R"({"password"   :   "***"})", "hunter2"},
      {R"({"otp": 80441777, "n": 1})", R"({"otp": ***, "n": 1})", "80441777"},
      {R"({"body":"{\"password\":\"hunter2\",\"n\":1}"})", R"({"body":"{\"password\":\"***\",\"n\":1}"})", "hunter2"},
      // A key as a tag; credentials of a header, and a Basic credential wherever it stands.
      {"<password>hunter2</password><user>bo</user>", "<password>***</password><user>bo</user>", "hunter2"},
      {"Authorization: Basic aHVudGVyMg==\nnext", "Authorization: ***\nnext", "aHVudGVyMg"},
      {"authentication: Basic aHVudGVyMg==", "authentication: Basic ***", "aHVudGVyMg"},
      // A JWT anywhere.
      {"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJodW50ZXIyIn0.c2ln-_x from the api", "got *** from the api",
       "eyJzdWIiOiJodW50ZXIyIn0"},
      {R"(["eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."])", R"(["***"])", "eyJzdWIiOiIxIn0"},
      // A user and password, with a scheme or without; a "/" or "@" inside the password.
      {"connect alice:hunter2@db.example:5432 now", "connect ***@db.example:5432 now", "hunter2"},
      {"postgres://alice:hunter2@db.example/app", "postgres://***@db.example/app", "hunter2"},
      {R"(https:\\alice:hunter2@host/x)", R"(https:\\***@host/x)", "hunter2"},
      {"https://alice:hun/ter2@host/x?e=a@b.c", "https://***@host/x?e=a@b.c", "ter2"},
      {"https://alice:hun@ter2@host/x", "https://***@host/x", "ter2"},
      // A value holding a quote, an em space or an ideographic space (only ASCII white space ends
      // a value); a "#" inside a Bearer token.
      {"password=hun'ter2 next", "password=*** next", "ter2"},
      {"password='hun'ter2' next", "password='***' next", "ter2"},
      {"password=hun\xE2\x80\x83ter2 next", "password=*** next", "ter2"},
      {"password=hun\xE3\x80\x80ter2 next", "password=*** next", "ter2"},
      {"Bearer hun#ter2 next", "Bearer *** next", "ter2"},
      {"authorization=Bearer hun#ter2&x=1", "authorization=***&x=1", "ter2"},
      // A cookie; the argument after an option on a command line, in list form or plain.
      {"Sessionid=hunter2; Path=/", "Sessionid=***; Path=/", "hunter2"},
      {"{user=bo, password=hunter2} (code=hun(ter2)) id_token=$(hunter2)",
       "{user=bo, password=***} (code=***) id_token=***", "hunter2"},
      {"password: [hunter2] token={hunter2}", "password: *** token=***", "hunter2"},
      {R"(start argv=['/opt/Korrin', '--password', 'hunter2', '--token', "hunter'3"] frozen=True)",
       R"(start argv=['/opt/Korrin', '--password', '***', '--token', "***"] frozen=True)", "hunter"},
      {"Korrin --password hunter2 --token=hunter3 -v", "Korrin --password *** --token=*** -v", "hunter"},
      // Names whose last word, in camel or Pascal case, is Token or Secret, or that end in SecretKey
      // or SecretAccessKey, in every form; the OAuth form's client secret and code verifier.
      {R"({"idToken":"hunter2","accessToken":"hunter2","refreshToken":"hunter2","sessionToken":"hunter2"})",
       R"({"idToken":"***","accessToken":"***","refreshToken":"***","sessionToken":"***"})", "hunter2"},
      {R"({"IdToken": "hunter2", "AccessToken": "hunter2", "RefreshToken": 80441777, "secretAccessKey": "hunter2"})",
       R"({"IdToken": "***", "AccessToken": "***", "RefreshToken": ***, "secretAccessKey": "***"})", "hunter"},
      {"?idToken=hunter2&clientSecret=hunter2#x accessToken: hunter2 AWSSecretAccessKey = hunter2 secretKey=>hunter2",
       "?idToken=***&clientSecret=***#x accessToken: *** AWSSecretAccessKey = *** secretKey=>***", "hunter2"},
      {R"(a%3FidToken%3Dhunter2 {\"refreshToken\":\"hunter2\"} {'sessionToken' => 'hunter2'} _accessToken=hunter2)",
       R"(a%3FidToken%3D*** {\"refreshToken\":\"***\"} {'sessionToken' => '***'} _accessToken=***)", "hunter2"},
      {"grant_type=authorization_code&code=hunter2&client_secret=hunter2&code_verifier=hunter2&redirect_uri=x",
       "grant_type=authorization_code&code=***&client_secret=***&code_verifier=***&redirect_uri=x", "hunter2"},
      {R"({"client_secret": "hunter2", "code_verifier": "hunter2", "codeVerifier": "hunter2"})",
       R"({"client_secret": "***", "code_verifier": "***", "codeVerifier": "***"})", "hunter2"},
      // A no-break, em or ideographic space between a key and its "=" or ":".
      {"password\xC2\xA0=hunter2 secret\xE2\x80\x83: hunter2 token\xE3\x80\x80=\xE3\x80\x80hunter2 next",
       "password\xC2\xA0=*** secret\xE2\x80\x83: *** token\xE3\x80\x80=\xE3\x80\x80*** next", "hunter2"},
      {"{\"password\"\xC2\xA0: \"hunter2\"} Authorization\xE2\x80\x83: hunter2 x",
       "{\"password\"\xC2\xA0: \"***\"} Authorization\xE2\x80\x83: ***", "hunter2"},
      // A quote that never closes: the rest of its line, blanks and all.
      {"password=\"hun ter 2\nnext", "password=\"***\nnext", "ter"},
      {R"({"code": 'hun ter 2\nnext)", R"({"code": '***\nnext)", "ter"},
      // A one-time code may be a number; no sign-in code travels in a tag.
      {R"({"code": 804417} <Code>AccessDenied</Code>)", R"({"code": ***} <Code>AccessDenied</Code>)", "804417"},
      // A Basic credential wherever it stands, as a Bearer token does.
      {"use Basic dXNlcjpodW50ZXIy; headers {'X-Auth': 'Basic dXNlcjpodW50ZXIy'}",
       "use Basic ***; headers {'X-Auth': 'Basic ***'}", "dXNlcjpodW50ZXIy"},

      // Names that only end in a key, in every form.
      {"authorization_code=abc barcode=123 db_password=x", "authorization_code=abc barcode=123 db_password=x"},
      {"authorization_code: abc, barcode = 123, db_password => x",
       "authorization_code: abc, barcode = 123, db_password => x"},
      {R"({"authorization_code": "a", "barcode": 5, "db_password": "x"})",
       R"({"authorization_code": "a", "barcode": 5, "db_password": "x"})"},
      {"<barcode>1</barcode> --db_password x", "<barcode>1</barcode> --db_password x"},
      // An empty value masks nothing, nor does a quote right after "=" that closes the text around
      // it: the rest of the line stays.
      {"start argv=['/opt/Korrin', 'pellam://app-open?auth='] cxx=g++-12.2 platform=Linux-6.1.0-x86_64-with-glibc2.36 "
       "frozen=True",
       "start argv=['/opt/Korrin', 'pellam://app-open?auth='] cxx=g++-12.2 platform=Linux-6.1.0-x86_64-with-glibc2.36 "
       "frozen=True"},
      {R"(code= &x code=#y code="" code=" password= )", R"(code= &x code=#y code="" code=" password= )"},
      {R"({"otp": "", "code": null, "oid": true})", R"({"otp": "", "code": null, "oid": true})"},
      // No key, no password in a URL; an object is no value (its members are looked at).
      {"tokens=5 session_count: 3 the code is ready", "tokens=5 session_count: 3 the code is ready"},
      {R"(session: {"user":"bo@b.example","token":"hunter2"} mailto:bo@b.example)",
       R"(session: {"user":"bo@b.example","token":"***"} mailto:bo@b.example)"},
      {"at http://127.0.0.1:4567/assets/index.js:12:345 https://host:8080/p?e=a@b.c",
       "at http://127.0.0.1:4567/assets/index.js:12:345 https://host:8080/p?e=a@b.c"},
      {"eyJhbGciOiJIUzI1NiJ9 alone, TypeError: x at f (a.js:1:2)",
       "eyJhbGciOiJIUzI1NiJ9 alone, TypeError: x at f (a.js:1:2)"},
      // Names that carry no secret: a last word other than Token or Secret, words in snake case.
      {R"({"tokenType": "Bearer", "csrfTokenLength": 32, "secretName": "db", "tokenizer": "x", "hasSecrets": 1})",
       R"({"tokenType": "Bearer", "csrfTokenLength": 32, "secretName": "db", "tokenizer": "x", "hasSecrets": 1})"},
      {"idtoken_hint=x client_secrets=y code_verifiers=z IDTOKENS=w",
       "idtoken_hint=x client_secrets=y code_verifiers=z IDTOKENS=w"},
      // The storage's error code in its XML answer: no sign-in code travels in a tag.
      {"<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match"
       "</Message></Error> <code>npm ci</code>",
       "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match"
       "</Message></Error> <code>npm ci</code>"},
      // "Authentication:" is no header; "Basic" before a word that reads as no credential.
      {"Authentication: failed for drive E, retrying in 5 s", "Authentication: failed for drive E, retrying in 5 s"},
      {"Basic auth failed; Basic User settings, Basic OK", "Basic auth failed; Basic User settings, Basic OK"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.in);
    const std::string out = redact(f.in);
    EXPECT_EQ(out, f.out);
    if (f.secret) {
      EXPECT_EQ(out.find(f.secret), std::string::npos) << "the secret is in the log";
    }
    EXPECT_EQ(redact(f.out), f.out) << "masking twice changes nothing more";
  }
}

TEST(Redact, KeyValueForm) {
  const Case cases[] = {
      {"https://x/cb?code=abc123&state=s#frag", "https://x/cb?code=***&state=s#frag"},
      {"a?access_token=t1#x", "a?access_token=***#x"},
      {"ID_TOKEN=zz and more", "ID_TOKEN=*** and more"},                 // keeps its letter case
      {"authorization_code=abc&csrf_token=def", "authorization_code=abc&csrf_token=def"},  // inside a name
      {"xcode=1 _oid=2 9otp=3", "xcode=1 _oid=2 9otp=3"},
      {"\xC3\xA9oid=2", "\xC3\xA9oid=2"},                                // a letter of another script
      {"\xE2\x80\x94oid=2", "\xE2\x80\x94oid=***"},                      // a dash is no letter
      {"codes=1 code=&x code=#y code= z", "codes=1 code=&x code=#y code= ***"},
      {"end code=", "end code="},
      {"password=p\xE2\x80\x83rest", "password=***"},                   // an em space is no end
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
      {R"({"otp": ""})", R"({"otp": ""})"},
      {R"({"code": 123, "oid": null, "hotp": true})", R"({"code": ***, "oid": null, "hotp": true})"},
      // With no closing quote on its line, the value is the rest of the line.
      {"{\"password\": \"runs past\nthe line\"}", "{\"password\": \"***\nthe line\"}"},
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

// Every letter outside ASCII that folds to the first letter of a key starts that key (the pass
// looks for keys only at the bytes that can begin one).
TEST(Redact, EveryLetterThatFoldsToAKeysFirstLetterStartsIt) {
  int found = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const char32_t folded = text::fold_case(cp);
    if (folded >= 0x80) continue;
    for (const SecretKey& key : KEYS) {
      if (text::fold_case(static_cast<unsigned char>(key.name[0])) != folded) continue;
      std::string in;
      text::append_utf8(in, cp);
      in += std::string(key.name.substr(1)) + "=hunter2";
      EXPECT_EQ(redact(in).find("hunter2"), std::string::npos) << in;
      ++found;
    }
  }
  EXPECT_GT(found, 0);
}

// A page may send long lines built to hurt: forms that open and never close, repeated over a
// whole line. Every search the pass makes remembers its last answer, so its work stays linear in
// the text; a matcher that searched on from every place again would take hours on these.
TEST(Redact, HostileLinesTakeOnePass) {
  const struct {
    const char* unit;  // repeated over about 2 MB
    const char* masked;
  } cases[] = {
      {"password=\"x \n", "password=\"***\n"},  // quotes that never close
      {"//a:b/c", "//a:b/c"},                // passwords holding "/" whose "@" never comes
      {"u:p,", "u:p,"},                      // user names whose "@" never comes
      {"\\\\\\\\'x", "\\\\\\\\'x"},  // backslashes before quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    std::string line, masked;
    while (line.size() < (2u << 20)) {
      line += c.unit;
      masked += c.masked;
    }
    EXPECT_TRUE(redact(line) == masked);
  }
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
      {"code= &x password: ", "code= &x password: "},                      // no value after the sign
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
      {"code='q' code=\"\"", "code='***' code=\"\""},
      {"password=\"runs on\nnext", "password=\"***\nnext"},  // no closing quote: the rest of the line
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
      {"argv=['pellam://app-open%3Fauth%3Dt0k']", "argv=['pellam://app-open%3Fauth%3D***']"},  // escaped "="
      {"x%253Fid_token%253Ddeep&y", "x?id_token=***&y"},
      {"plain code=abc", "plain code=***"},                              // nothing encoded
      {"100% done, state=%41%42", "100% done, state=%41%42"},           // nothing hidden: as written
      {"%3Fcode%3Dsecret%0A2026-01-01T00:00:00  STARTUP FAILED:",        // the "=" escaped: masked as it is
       "%3Fcode%3D***%0A2026-01-01T00:00:00  STARTUP FAILED:"},
      {"%3Fc%256Fde%3Dsecret%0A2026-01-01T00:00:00  STARTUP FAILED:",    // decoded, it stays one line
       "?code=***\\n2026-01-01T00:00:00  STARTUP FAILED:"},
      {"o%69d%3D%FF%FE", "oid=***"},                                      // not UTF-8 once decoded
  };
  for (const auto& c : cases) EXPECT_EQ(redact_through_escapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::logsafe
