// Masks secret values (tokens, sign-in and reset codes, passwords, presigned-URL signatures,
// credential headers and other credentials) in any text before it reaches the diagnostic log.
// Depends on nothing else of the system but its text helpers; stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core::logsafe {

// The secret names, matched in any letter case and tried in this order: the sign-in tokens and
// codes, the reset codes and passwords; then the signature, credential and session token of a
// presigned URL, and the names other services give tokens, keys, signatures, cookies and
// authorisations.
inline constexpr std::string_view SECRETS[] = {
    "access_token",     "id_token",             "refresh_token", "resetPassCode", "oid",
    "code",             "otp",                  "hotp",          "password",      "X-Amz-Signature",
    "X-Amz-Credential", "X-Amz-Security-Token", "token",         "auth",          "secret",
    "api_key",          "Authorization",        "Signature",     "sig",           "Cookie",
    "X-Api-Key"};

// The headers whose whole value is a credential, however many words it has.
inline constexpr std::string_view HEADERS[] = {"Authorization", "Cookie", "X-Amz-Security-Token", "X-Api-Key"};

// A key counts only where no letter, number or underscore of any script stands before it
// ("barcode", "db_password" and "authorization_code" hold no key). Masks, in this order, each
// replacing every match from left to right:
//  1. key=value, key = value and key: value: a bare value up to "&", "#", whitespace (a no-break
//     space is part of the value) or a quote that closes the text around it (one followed by a
//     letter, as in "it's", does not) becomes ***, and with it the token of a "Bearer <token>"
//     value; a quoted value becomes "***" (to its closing quote, or to the end of the line when it
//     has none);
//  2. "Bearer <token>" anywhere: the token becomes ***;
//  3. a header of HEADERS ("Authorization:", "Set-Cookie:", ...): a quoted value as in 1, else
//     everything after the colon on that line, becomes ***;
//  4. a user name and password in a URL ("https://user:pass@host", "//user:pass@host") become ***;
//  5. a quoted "key": "value" (single or double quotes, value on one line, backslash escapes
//     honoured, closed as in 1) becomes "key": "***".
// Never throws on any text, valid UTF-8 or not.
std::string redact(std::string_view message);

// redact(), then a look through percent escapes: a secret can arrive encoded once or several times
// ("auth%3D..." in a command-line URL). When the text decoded (up to 16 passes) still shows a
// secret after masking, that masked decoded copy is returned instead, its control characters
// (line feeds too) escaped so decoding can neither break nor forge a line. Never throws except on
// memory exhaustion.
std::string redact_through_escapes(std::string_view message);

// redact() on `text` itself; true when it masked something that was not masked already. Never
// throws; on memory exhaustion the text is left as it was, or with only the first passes done.
bool redact_in_place(std::string& text);

}  // namespace core::logsafe
