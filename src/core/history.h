// The upload history: the page's own record of the files it has uploaded, which it reads to skip
// files already uploaded and to keep its daily cap. One JSON array in upload_history.json in the
// data folder, oldest first, each record stored exactly as the page built it. Reached only through
// the bridge (get_upload_history, record_upload, clear_upload_history).
//
// Every operation holds one process-wide lock from start to end and reads the file anew; every
// change holds the record's lock between processes as well (core/record_lock), so records that
// two instances sharing a home make at once are all kept. Nothing here fails its caller: a
// missing or unusable file reads as empty, a failed write is dropped.
// The file is always replaced whole through a temporary file and a rename, so a process that
// ends mid-write (a finished update ends it at once) leaves the old history or the new one.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace core::history {

using json = nlohmann::ordered_json;

inline constexpr const char* FILE_NAME = "upload_history.json";

// The list of records (a JSON array); empty when there is no usable history. Creates the data
// folder when it is missing.
json load_history();

// Appends `record` (any JSON value) and writes the list back at once.
void record_upload(const json& record);

// Deletes the history file.
void clear_history();

// Replaces the whole history with `records` (a JSON array). Nothing in the program calls it.
void save_history(const json& records);

// The file's text for `records`: two-blank indentation, keys in order, ASCII only.
std::string written_form(const json& records);

}  // namespace core::history
