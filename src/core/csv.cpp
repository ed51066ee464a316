#include "core/csv.h"

#include <algorithm>

namespace core::csv {

void append_cell(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    append_cell(out, cells[i]);
  }
  out += "\r\n";
}

std::vector<std::vector<std::string>> parse(std::string_view text) {
  enum class State { kStartRecord, kStartCell, kInCell, kInQuoted, kQuoteInQuoted };
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string cell;
  State state = State::kStartRecord;

  auto end_cell = [&] {
    record.push_back(std::move(cell));
    cell.clear();
  };
  auto end_record = [&](size_t& i) {
    const size_t width = record.size();
    records.push_back(std::move(record));
    record.clear();
    record.reserve(width);  // records of one file are mostly of one width
    // CR LF is one line end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    state = State::kStartRecord;
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\r' || c == '\n';
    if (state == State::kInQuoted) {
      // Everything up to the next quote belongs to the cell, line ends included.
      const size_t quote = std::min(text.find('"', i), text.size());
      cell.append(text.data() + i, quote - i);
      i = quote;
      if (quote < text.size()) state = State::kQuoteInQuoted;
      continue;
    }
    if (state == State::kQuoteInQuoted && c == '"') {  // a doubled quote inside quotes
      cell += '"';
      state = State::kInQuoted;
      continue;
    }
    // Outside quotes a comma ends the cell and a line end ends the record.
    if (state == State::kStartRecord && line_end) {
      end_record(i);  // a blank line: a record without cells
    } else if (c == ',') {
      end_cell();
      state = State::kStartCell;
    } else if (line_end) {
      end_cell();
      end_record(i);
    } else if (c == '"' && (state == State::kStartRecord || state == State::kStartCell)) {
      state = State::kInQuoted;
    } else {
      // An ordinary run, taken whole: up to the next comma or line end (here a quote is ordinary).
      size_t end = i + 1;
      while (end < text.size() && text[end] != ',' && text[end] != '\r' && text[end] != '\n') ++end;
      cell.append(text.data() + i, end - i);
      i = end - 1;
      state = State::kInCell;
    }
  }
  if (state != State::kStartRecord) {
    end_cell();
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace core::csv
