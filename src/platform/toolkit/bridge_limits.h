// What the bridge makes of a page's call before anything copies or walks its arguments: the
// bounds it holds a page to, whatever the page sends (the size and nesting of one call's
// arguments, the calls in flight at once), and the text of a string the page cut in the middle of
// a character. The page is input like any other; a call beyond a bound is refused with an Error.
// Plain C++ so the checks are tested without a display (and under the sanitizers). The README's
// page contract states the same numbers.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace platform::toolkit {

// The largest JSON text of one call's arguments, in UTF-16 code units as the page sends them.
inline constexpr std::size_t MAX_ARGS_CHARS = 32 * 1024 * 1024;

// The deepest nesting of arrays and objects in one call's arguments, the argument list itself
// counting as the first level. Deeper values would make copying and writing them recurse that deep.
inline constexpr int MAX_ARGS_DEPTH = 256;

// Calls started by pages and not yet answered, across every window of the process. A call that
// only ends work already started (the bridge object says which) is always taken, outside this
// bound: calls filling it may be waiting for just that.
inline constexpr std::size_t MAX_CALLS_IN_FLIGHT = 128;

// Waits of the page (for a link, for the user in the browser; the bridge object says which) in
// flight at once, counted apart from the calls above. Their modules keep only a few of each kind
// waiting, so only a burst of them comes near this bound, and waits never take the calls' room.
inline constexpr std::size_t MAX_WAITS_IN_FLIGHT = 128;

// True when the JSON text `text` nests arrays and objects deeper than `limit` levels (brackets
// inside strings do not count; text that is not JSON is left to the parser).
using core::json_text::nested_deeper_than;

// A call's arguments the bridge does not take; the message is what the page's Error says.
class ArgumentsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The argument list of one call from the text the page sent, the JSON text of the list (in UTF-8).
// Refused, before anything walks or copies it, when it nests deeper than MAX_ARGS_DEPTH; refused
// when it is not JSON or not a list. A page's strings are UTF-16, and one cut between the two
// halves of a pair (a name shortened to so many units, a chunk of a longer text) holds a lone
// surrogate, which the page's JSON writer sends as a \uXXXX escape that no UTF-8 text can hold:
// each such half arrives as U+FFFD (the replacement character), so the call goes through. Throws
// ArgumentsRefused. Any thread.
nlohmann::ordered_json read_arguments(std::string text);

}  // namespace platform::toolkit
