// The one CSV form of the files the system writes: comma separator, CR LF after every record
// (the last included), a cell in double quotes only when it holds a comma, a double quote, CR or
// LF, with inner double quotes doubled. The SEI CSV and the fused SEI CSV both use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::csv {

// Appends one cell in its written form (quoted only when needed).
void append_cell(std::string& out, std::string_view cell);

// Appends a whole record: the cells joined by "," and CR LF.
void append_record(std::string& out, const std::vector<std::string>& cells);

// Reads CSV text into records of cells. Double quotes open a quoted cell, an inner quote is
// doubled, a line break inside quotes belongs to the cell; a record ends at CR LF, LF or CR.
// Lenient like common readers: a quote inside an unquoted cell is an ordinary character, text
// after a closing quote is appended to the cell, and an unterminated quote runs to the end.
// A blank line gives a record without cells. Never throws except on memory exhaustion.
std::vector<std::vector<std::string>> parse(std::string_view text);

}  // namespace core::csv
