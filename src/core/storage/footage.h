// Dashcam footage on the car's drive: the clip naming rules, the search for RecentClips, the scan
// for clips that may be uploaded, and the listing and deletion of old clips. Called by the script
// bridge with the roots of the moment; keeps no state, so calls may overlap on any threads.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::storage::footage {

using json = nlohmann::ordered_json;

inline constexpr int MAX_AGE_DAYS = 31;
inline constexpr std::string_view VIDEO_EXT = ".mp4";
inline constexpr std::string_view RECENT_FOLDER_NAME = "recentclips";
inline constexpr std::array<std::string_view, 2> EXCLUDED_FOLDER_NAMES = {"sentryclips", "savedclips"};

// A fresh ScanResult with nothing in it: {eligible: [], skipped: {too_old, encrypted,
// no_valid_sei all 0}, total_scanned: 0}.
json empty_scan();

// ---- clip names: "<YYYY-MM-DD_HH-MM-SS>-<camera>.mp4" in the car's local time ---------------

struct Date {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};

struct DateTime {
  Date date;
  int hour = 0, minute = 0, second = 0;
};

// The last extension of a name, dot included ("" when the last "." is the first or last character
// or there is none).
std::string_view last_extension(std::string_view name);

// The name without its last extension.
std::string_view stem(std::string_view name);

// `text` read as exactly "%Y-%m-%d_%H-%M-%S" (a real date, seconds 00..59); nullopt otherwise.
std::optional<DateTime> parse_minute_stem(std::string_view text);

// `text` read as exactly "%Y-%m-%d" naming a real date; nullopt otherwise.
std::optional<Date> parse_date(std::string_view text);

// A local wall-clock time as seconds since the epoch, in the process's time zone. A time that
// occurs twice gives the earlier instant; one skipped by a clock change is read with the offset in
// force before the change.
std::int64_t local_to_epoch(const DateTime& wall);

// The local calendar date of an instant.
Date local_date(std::time_t t);

// Days from 1970-01-01 to `d` (negative before).
std::int64_t days_from_civil(const Date& d);

// The capture time: the name's first 19 characters as local time, else the modification time in
// whole seconds.
std::int64_t clip_ts(std::string_view name, const struct stat& st);

// (minute stem, camera) when the name follows the convention, else (nullopt, nullopt).
std::pair<std::optional<std::string>, std::optional<std::string>> minute_and_camera(std::string_view name);

// The recorded calendar day: the name's first 10 characters as a date, else the local date of the
// modification time.
Date clip_day(std::string_view name, const struct stat& st);

// A FootageItem {name, path, size, size_bytes, type, ts, minute: null, camera: null}.
json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                   const std::string& file_type, std::int64_t ts);

// ---- the drive ----------------------------------------------------------------------------

// The first folder named RecentClips (any case) below `drive_path`, depth-first in the file
// system's order, never inside a hidden, SentryClips or SavedClips folder; nullopt when none.
std::optional<std::string> find_recent_clips_root(const std::string& drive_path);

// The clips that may be uploaded: a ScanResult {eligible, skipped, total_scanned}. Never throws
// for a missing, refused or unreadable path or file: those give the empty result or are passed
// over.
json scan_footage(std::string_view drive_path, const std::vector<std::string>& roots);

// The RecentClips MP4 files whose day age (whole calendar days from the recorded day to `today`)
// is not less than `older_than_days` taken as given, fractions included (all files when it is
// nullopt), as DeletableClip {name, path, size_bytes} in walk order. `today` defaults to the
// current local date. Throws core::ValueError for a day count that is not finite.
std::vector<json> list_deletable_clips(std::string_view drive_path, const std::vector<std::string>& roots,
                                       std::optional<double> older_than_days,
                                       std::optional<Date> today = std::nullopt);

// Deletes each named clip that is a regular ".mp4" file on a drive under `roots`, below a
// RecentClips folder of that drive and below no SentryClips or SavedClips folder of it. Returns
// DeleteResult {deleted, failed}; every refusal and failed removal counts in `failed`.
json delete_clips(const std::vector<std::string>& paths, const std::vector<std::string>& roots);

// True when the folders of `real_path` below `root_real` include a RecentClips folder and no
// SentryClips or SavedClips folder (any case). The folders at and above the root play no part, so
// where a drive is mounted never decides what may be deleted.
bool inside_recent_clips(std::string_view real_path, std::string_view root_real);

namespace detail {
// The scan with a given present moment, so the age cut-off can be tested to the second.
json scan_footage_at(std::string_view drive_path, const std::vector<std::string>& roots, timespec now);
}  // namespace detail

}  // namespace core::storage::footage
