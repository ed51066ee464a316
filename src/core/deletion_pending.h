// The account-deletion flag: the page records here that the user asked for their account to be
// deleted (the backend carries it out later and cannot be asked about it), and asks for it when a
// user signs in. One slot per device, deletion_pending.json in the data folder. A convenience,
// not the source of truth: a missing, unreadable or malformed flag reads as nothing pending.
//
// The three operations exclude each other under one lock, and under the flag's lock between
// processes (core/record_lock) too, and never fail their caller. The file is replaced whole
// through a temporary file and a rename.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace core::deletion_pending {

using json = nlohmann::ordered_json;

inline constexpr const char* FILE_NAME = "deletion_pending.json";
// Seven days: a flag this old or older is expired.
inline constexpr double EXPIRY_SECONDS = 604800;

// {"username": U} for a pending flag, else null. An expired or undated flag is deleted on the way;
// a flag without a non-empty text username is left as it is.
json get_deletion_pending();

// Writes {"username": username, "at": now} over any earlier flag. `username` is not checked.
void set_deletion_pending(const json& username);

// Deletes the flag.
void clear_deletion_pending();

// The flag file's text: one line, ", " and ": ", ASCII only, no line end.
std::string written_form(const json& username, double at);

// The wall clock a flag is stamped and aged by: seconds since the Unix epoch with their fraction.
using Clock = std::function<double()>;

// Makes `clock` the one the three operations read (text::epoch_seconds_now when empty) and returns
// the one it replaced. Tests pin the time with it. Any thread.
Clock set_clock(Clock clock);

}  // namespace core::deletion_pending
