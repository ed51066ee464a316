#include "core/csv.h"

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
    records.push_back(std::move(record));
    record.clear();
    // CR LF is one line end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    state = State::kStartRecord;
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\r' || c == '\n';
    if (state == State::kInQuoted) {
      if (c == '"')
        state = State::kQuoteInQuoted;
      else
        cell += c;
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
      cell += c;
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
