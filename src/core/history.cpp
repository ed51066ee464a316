#include "core/history.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/record_lock.h"

namespace core::history {
namespace {

std::mutex g_lock;
constexpr int INDENT = 2;

// The data folder is created (not its parents) before the path is handed out.
std::string history_path() { return paths::data_file(FILE_NAME); }

// The list that `text` holds; empty for anything but a JSON array within the depth bound.
json records_in(const std::string& text) {
  try {
    json value = json_text::parse(text);
    if (value.is_array()) return value;
  } catch (const std::exception&) {
    // No usable history: the next record starts a new list.
  }
  return json::array();
}

// The file's text, never read through a link. The history has no bound of its own: it grows by
// one record per upload for as long as the installation lives.
std::string read_history(const std::string& path) { return fsutil::read_regular_file(path, SIZE_MAX); }

json load_unlocked() {
  try {
    return records_in(read_history(history_path()));
  } catch (const std::exception&) {
    return json::array();
  }
}

// The written form of the list in `text` with `record` appended, built without parsing `text` into
// a tree when `text` is already the written form of a list (as every file this module wrote is):
// then the new text is the old one with the record spliced in before the closing bracket.
std::string with_record(const std::string& text, const json& record) {
  if (text.empty() || text.front() != '[' || !json_text::is_written_form(text, INDENT)) {
    json records = records_in(text);
    records.push_back(record);
    return written_form(records);
  }
  std::string out;
  out.reserve(text.size() + 1024);
  if (text == "[]") {
    out += '[';
  } else {
    out.append(text, 0, text.size() - 2);  // drop the closing "\n]"
    out += ',';
  }
  out += '\n';
  out.append(INDENT, ' ');
  json_text::append(out, record, INDENT, 1);
  out += "\n]";
  return out;
}

void save_unlocked(const json& records) {
  try {
    const std::string path = history_path();
    const fsutil::Fd held = record_lock::hold(path);
    fsutil::write_file_atomic(path, written_form(records));
  } catch (const std::exception&) {
    // The page is not told; the record is missing from the history.
  }
}

}  // namespace

std::string written_form(const json& records) { return json_text::dump(records, INDENT); }

json load_history() {
  std::lock_guard<std::mutex> lock(g_lock);
  return load_unlocked();
}

void record_upload(const json& record) {
  std::lock_guard<std::mutex> lock(g_lock);
  try {
    const std::string path = history_path();
    // Read under the lock between processes too: another instance sharing this home may have
    // added records since any earlier read.
    const fsutil::Fd held = record_lock::hold(path);
    std::string text;
    try {
      text = read_history(path);
    } catch (const std::exception&) {
      // No usable file: the record starts a new list.
    }
    fsutil::write_file_atomic(path, with_record(text, record));
  } catch (const std::exception&) {
    // The page is not told; the record is missing from the history.
  }
}

void clear_history() {
  std::lock_guard<std::mutex> lock(g_lock);
  try {
    const std::string path = history_path();
    const fsutil::Fd held = record_lock::hold(path);
    ::unlink(path.c_str());
  } catch (const std::exception&) {
  }
}

void save_history(const json& records) {
  std::lock_guard<std::mutex> lock(g_lock);
  save_unlocked(records);
}

}  // namespace core::history
