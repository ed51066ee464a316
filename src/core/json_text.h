// The JSON text of the files the system keeps in its data folder (upload history, event log,
// deletion flag). These files stay pure ASCII whatever the page put in them, keep the page's key
// order, and must not move by a byte with the process locale, so they are written here, once,
// rather than by the JSON library's own dump. Every JSON file the program reads back (its records,
// the update manifest and replay marks) is read here too, with a bound on its nesting: copying,
// comparing or writing a value recurses once per level, so a file nested a few hundred thousand
// levels deep would end the program.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_text {

using json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a file we read may hold. Well above anything the
// program writes: a page's value is at most 256 levels deep with its argument list, and the
// history nests it one level further.
inline constexpr int MAX_DEPTH = 512;

// The value of the JSON text `text`. Throws core::JSONDecodeError when the text is not JSON,
// nests arrays and objects deeper than `max_depth` (judged before anything is built), or holds a
// number beyond the range of a double. Returned by value: callers take it by move or reference,
// never copy it. Json is json (keys in their order) or nlohmann::json.
template <typename Json = json>
Json parse(std::string_view text, int max_depth = MAX_DEPTH);

extern template json parse<json>(std::string_view, int);
extern template nlohmann::json parse<nlohmann::json>(std::string_view, int);

// True when the JSON text `text` nests arrays and objects deeper than `limit` levels. Reads the
// text once, without building anything; brackets inside strings do not count. Text that is not
// JSON is not judged here (the parser refuses it).
bool nested_deeper_than(std::string_view text, int limit);

// ASCII JSON text of `value`. Every character outside the printable ASCII range is a \u escape
// (lower-case hex; a surrogate pair beyond the Basic Multilingual Plane; \" \\ \n \r \t \b \f
// keep their short forms); bytes that are not UTF-8 are written as U+FFFD. Keys in their order.
// Integers as their digits, other numbers in their shortest round-trip form ("37.0", "1e-05"),
// not-a-number and infinities as null. Empty arrays and objects are "[]" and "{}".
// indent < 0: one line, ", " between members and elements, ": " after a key.
// indent >= 0: each member and element on a line of its own, indented `indent` blanks per level,
// "," ending every such line but the last, ": " after a key. No line end after the last bracket.
// Never throws except on memory exhaustion.
std::string dump(const json& value, int indent = -1);

// As dump(), appended to `out`, written as a value nested `depth` levels deep (its inner lines
// indented that much further), so it can go straight into an enclosing array or object.
void append(std::string& out, const json& value, int indent = -1, int depth = 0);

// True when `text` is exactly dump(v, indent) of the value v it holds: a file this writer wrote and
// nobody changed since, nested at most MAX_DEPTH levels (so whatever passes also parses). Checked
// with a fast validating reader and no tree of the library's own, so a large file is confirmed in
// a fraction of the time parsing it takes. Never throws.
bool is_written_form(std::string_view text, int indent);

}  // namespace core::json_text
