// Masks secret values (tokens, sign-in and reset codes, passwords, presigned-URL signatures,
// credential headers and other credentials) in any text before it reaches the diagnostic log.
// Depends on nothing else of the system but its text helpers; stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core::logsafe {

// A secret name, matched in any letter case. A header's value may hold blanks ("Basic <...>"),
// so after "Name:" the rest of its line is the value. A name that never carries a secret in a tag
// is no key there: no sign-in code travels in one, and a storage's XML answer names its error in
// <Code>SignatureDoesNotMatch</Code>.
struct SecretKey {
  std::string_view name;
  bool header = false;
  bool tag = true;
};

// The secret names: the sign-in tokens and codes, the reset codes and passwords; the client secret
// and code verifier of the OAuth form; the names other services give tokens, keys, sessions and
// signatures (a name of several words counts only as a whole: "db_password" holds none); the
// signature, credential and session token of a presigned URL; the headers that carry credentials.
// clang-format off
inline constexpr SecretKey KEYS[] = {
    {"access_token"}, {"id_token"}, {"refresh_token"}, {"resetPassCode"}, {"oid"}, {.name = "code", .tag = false},
    {"otp"}, {"hotp"}, {"password"}, {"passwd"}, {"pwd"}, {"token"}, {"secret"}, {"secret_key"}, {"private_key"},
    {"client_secret"}, {"code_verifier"}, {"codeVerifier"}, {"access_key"}, {"api_key"}, {"apikey"}, {"api-key"},
    {"session"}, {"sessionid"}, {"jwt"}, {"auth"}, {"sig"}, {"Signature"}, {"X-Amz-Signature"},
    {"X-Amz-Credential"}, {"X-Amz-Security-Token", true}, {"X-Api-Key", true}, {"X-Goog-Api-Key", true},
    {"Authorization", true}, {"Cookie", true}};
// clang-format on

// Besides KEYS, a name of ASCII letters, digits and underscores in camel or Pascal case whose last
// word is Token or Secret, or that ends in SecretKey or SecretAccessKey ("idToken", "AccessToken",
// "clientSecret", "secretAccessKey"): the ending written as here after a letter or digit, or in
// either case where the name begins with it ("tokenType", "csrfTokenLength", "my_Token" hold none).
inline constexpr std::string_view NAME_ENDINGS[] = {"Token", "Secret", "SecretKey", "SecretAccessKey"};

// What is masked, in one left-to-right pass: at each place the first form that fits is masked and
// the pass goes on after it. A key, or a name with one of NAME_ENDINGS, counts only where no letter,
// number or underscore of any script stands before it (a percent or \u escape before it aside:
// "%3Fauth%3D..."). The forms:
//  - key=value, with "=", ":", "=>", "%3D" or "\u003d" between (blanks around them allowed, those
//    outside ASCII too: a no-break, em or ideographic space);
//  - "key": value and 'key' => value, the key in quotes (escaped once or more: JSON inside a JSON
//    string), blanks, line breaks or their escapes allowed around the ":"; a number is masked too,
//    null, true, false, objects and lists are not;
//  - <key>value</...> (KEYS marks the names that are no key there); "--key value" and
//    "'--key', 'value'" of a command line;
//  - "Key: ..." of a header (KEYS marks them): the rest of its line;
//  - "Bearer <token>" and a JWT ("eyJ...eyJ...") anywhere, and "Basic <credentials>" anywhere
//    they read as base64 of a user and password, padded or not (text without control characters,
//    all ASCII or holding a ":"): "Basic auth failed" holds none;
//  - user and password of a URL ("//user:pass@", "\\user:pass@", a password holding "/" or "@")
//    or without a scheme ("user:pass@host").
// A bare value ends at ASCII white space or at a quote that closes the text around it (one
// followed by white space or , ; ) ] } : > < & # ' " \ or nothing), an option's argument only
// there; after a key's separator or in a tag also at "&" and "#" (after an escaped "=", at them
// and at quotes and white space escaped the same way), in a Bearer or Basic token at "&", in a
// JSON member at , ) ] }. A trailing , or ; is given back, and so is a trailing ) ] } that the
// value does not open. A quoted value ends at its closing quote on its line (escapes honoured);
// with none there, at the end of its line (a line feed, or its escape \n or \r), blanks and all.
// An empty value masks nothing, nor does a quote right after "=" that closes the text around it.

// The text with every secret value masked as "***" (the forms above), in one pass whose work is
// linear in the text's length whatever it holds. Never throws on any text, valid UTF-8 or not.
std::string redact(std::string_view message);

// redact(), then a look through percent escapes: a secret can arrive encoded once or several times
// ("auth%253D..." in a command-line URL). When the text decoded (up to 16 passes) still shows a
// secret after masking, that masked decoded copy is returned instead, its control characters
// (line feeds too) escaped so decoding can neither break nor forge a line. Never throws except on
// memory exhaustion.
std::string redact_through_escapes(std::string_view message);

// redact() on `text` itself; true when it masked something that was not masked already. Never
// throws; on memory exhaustion the text is left as it was.
bool redact_in_place(std::string& text);

}  // namespace core::logsafe
