// The interaction event log: the page narrates its upload flow and hands each event to
// record_event; each becomes one line of event_log.jsonl in the data folder. Storage only: nothing
// in the program reads it back. Lines are only ever appended.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace core::event_log {

using json = nlohmann::ordered_json;

inline constexpr const char* FILE_NAME = "event_log.jsonl";

// The log's path: the data folder joined with FILE_NAME. Creates nothing.
std::string log_path();

// Appends one line for `event`: "at" (the local time now, or the event's own "at"), then the
// event's members in order, ASCII JSON with ", " and ": ", ended by "\n", written with one append
// so lines of concurrent calls never interleave. An event that is not an object, or a folder or
// file that cannot be written, drops the event silently. Never throws; any thread.
void record(const json& event);

// The line (without its "\n") that record() appends for `event` at time `now`. Throws
// core::ValueError when `event` is not an object.
std::string line_for(const json& event, std::chrono::system_clock::time_point now);

}  // namespace core::event_log
