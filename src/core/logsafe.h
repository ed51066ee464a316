// Masks secret values (tokens, sign-in and reset codes, passwords) in any text before it reaches
// the diagnostic log. Depends on nothing else of the system; stateless and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace core::logsafe {

// The nine secret parameter names, matched in any letter case, tried in this order.
inline constexpr std::string_view SECRETS[] = {"access_token", "id_token", "refresh_token", "resetPassCode",
                                               "oid",          "code",     "otp",           "hotp",
                                               "password"};

// Two passes: key=value (value up to & # whitespace or a quote) becomes key=***; then a quoted
// "key": "value" (single or double quotes, value on one line) becomes "key": "***".
// Never throws on any text, valid UTF-8 or not.
std::string redact(std::string_view message);

// The same two passes for other parameter names: the account bridge also masks a Tesla `auth`.
std::string redact(std::string_view message, std::span<const std::string_view> names);

}  // namespace core::logsafe
