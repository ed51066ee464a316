// The bounds the bridge holds a page to, whatever the page sends: the size and nesting of one
// call's arguments and the calls in flight at once. The page is input like any other; a call
// beyond a bound is refused with an Error before anything copies or walks its arguments. Plain
// C++ so the checks are tested without a display (and under the sanitizers). The README's page
// contract states the same numbers.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::toolkit {

// The largest JSON text of one call's arguments, in UTF-16 code units as the page sends them.
inline constexpr std::size_t MAX_ARGS_CHARS = 32 * 1024 * 1024;

// The deepest nesting of arrays and objects in one call's arguments, the argument list itself
// counting as the first level. Deeper values would make copying and writing them recurse that deep.
inline constexpr int MAX_ARGS_DEPTH = 256;

// Calls started by pages and not yet answered, across every window of the process.
inline constexpr std::size_t MAX_CALLS_IN_FLIGHT = 128;

// True when the JSON text `text` nests arrays and objects deeper than `limit` levels. Reads the
// text once, without building anything; brackets inside strings do not count. Text that is not
// JSON is not judged here (the parser refuses it).
bool nested_deeper_than(std::string_view text, int limit);

}  // namespace platform::toolkit
