// Masks secret values (tokens, sign-in and reset codes, passwords, presigned-URL signatures and
// other credentials) in any text before it reaches the diagnostic log. Depends on nothing else of
// the system but its text helpers; stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core::logsafe {

// The secret names, matched in any letter case and tried in this order: the sign-in tokens and
// codes, the reset codes and passwords; then the signature, credential and session token of a
// presigned URL, and the names other services give tokens, keys and authorisations.
inline constexpr std::string_view SECRETS[] = {
    "access_token",     "id_token",             "refresh_token", "resetPassCode", "oid",
    "code",             "otp",                  "hotp",          "password",      "X-Amz-Signature",
    "X-Amz-Credential", "X-Amz-Security-Token", "token",         "auth",          "secret",
    "api_key",          "Authorization"};

// Masks, in this order, each replacing every match from left to right:
//  1. key=value (a key not preceded by a letter, number or underscore): the value up to "&", "#",
//     whitespace or a quote becomes ***; a quoted value becomes "***" (to its closing quote, or
//     to the end of the line when it has none);
//  2. an "Authorization:" header: everything after the colon on that line becomes ***;
//  3. a user name and password in a URL ("https://user:pass@host") become ***;
//  4. a quoted "key": "value" (single or double quotes, value on one line, backslash escapes
//     honoured) becomes "key": "***".
// Never throws on any text, valid UTF-8 or not.
std::string redact(std::string_view message);

// redact() on `text` itself; true when it masked something that was not masked already. Never
// throws; on memory exhaustion the text is left as it was, or with only the first passes done.
bool redact_in_place(std::string& text);

}  // namespace core::logsafe
