// The JSON text of the files the system keeps in its data folder (upload history, event log,
// deletion flag). These files stay pure ASCII whatever the page put in them, keep the page's key
// order, and must not move by a byte with the process locale, so they are written here, once,
// rather than by the JSON library's own dump.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_text {

using json = nlohmann::ordered_json;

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
// nobody changed since. Checked with a fast validating reader and no tree of the library's own, so
// a large file is confirmed in a fraction of the time parsing it takes. Never throws.
bool is_written_form(std::string_view text, int indent);

}  // namespace core::json_text
