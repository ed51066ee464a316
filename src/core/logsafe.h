// Masks secret values (tokens, sign-in and reset codes, passwords) in any text before it reaches
// the diagnostic log. Depends on nothing else of the system; stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core::logsafe {

// The nine secret parameter names, matched in any letter case, tried in this order.
inline constexpr const char* SECRETS[] = {"access_token", "id_token", "refresh_token", "resetPassCode",
                                          "oid", "code", "otp", "hotp", "password"};

// Two passes: key=value (value up to & # whitespace or a quote) becomes key=***; then a quoted
// "key": "value" (single or double quotes, value on one line) becomes "key": "***".
// Never throws on any text, valid UTF-8 or not.
std::string redact(std::string_view message);

}  // namespace core::logsafe
