/*
 * Finds, lists and deletes the MP4 clips below a drive's RecentClips folder. The scan and the
 * deletable listing both pass the drive path through path_gate, locate the folder with
 * find_recent_clips_root and walk it. The scan judges age by modification time, while the listing
 * uses the day in the name when there is one. delete_clips relies on no earlier listing: it checks
 * each path again before remove_below unlinks the file. The date helpers turn names and instants
 * into comparable day and second counts.
 */
#include "core/storage/footage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unordered_set>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/storage/dirlist.h"
#include "core/storage/path_gate.h"
#include "core/text.h"

namespace core::storage::footage {
namespace {

using storage::detail::Entry;
using storage::detail::hidden;
using fsutil::join;

// Seconds of a wall-clock reading counted as if it were UTC; differences of these are wall-clock
// differences, which is what the age rules compare.
std::int64_t naive_seconds(const DateTime& w) {
  // 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000, whatever the time zone.
  return days_from_civil(w.date) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

DateTime local_wall(std::time_t t) {
  // An instant that cannot be converted becomes a default LocalTime, so callers get a value and no
  // error.
  const text::LocalTime w = text::local_time(t).value_or(text::LocalTime{});
  return {{static_cast<int>(w.year), w.month, w.day}, w.hour, w.minute, w.second};
}

// local_naive(u) - u is the zone's offset at instant u, 3600 for one hour ahead of UTC;
// local_to_epoch is built on this.
std::int64_t local_naive(std::int64_t u) { return naive_seconds(local_wall(static_cast<std::time_t>(u))); }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table; parse_date tests the month before calling.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` ASCII digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t width, int& out) {
  // Keeps the loop inside the text; `out` is written only when all the digits were read.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool is_video(std::string_view name) { return text::ascii_lower(last_extension(name)) == VIDEO_EXT; }

std::string lower_name(std::string_view name) { return text::lower_full(name); }

// The name must already be lower-cased, because the comparison is exact.
bool excluded(const std::string& lower) {
  return std::find(EXCLUDED_FOLDER_NAMES.begin(), EXCLUDED_FOLDER_NAMES.end(), lower) !=
         EXCLUDED_FOLDER_NAMES.end();
}

// Removes `real` (a path below `root_real`) through folder descriptors opened without following
// links, so a component swapped for a link after the check cannot redirect the removal, and with
// unlinkat without AT_REMOVEDIR, which never removes a folder. Returns false on any failure.
bool remove_below(const std::string& real, const std::string& root_real) {
  // O_NOFOLLOW guards only the last component of an open, which is why the folders below the root
  // are opened one at a time.
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto rest = path_gate::below(real, root_real);
  if (!rest) return false;
  const std::vector<std::string_view> parts = path_gate::components(*rest);
  // No components means `real` is the root itself, which is not a file to remove.
  if (parts.empty()) return false;
  fsutil::Fd dir(::open(root_real.c_str(), kDirFlags));
  // For "a/b/c.mp4" this opens "a", then "b", and leaves the file name. openat is evaluated before
  // reset runs, so the parent descriptor is still open when it is used.
  for (size_t i = 0; dir.valid() && i + 1 < parts.size(); ++i)
    dir.reset(::openat(dir.get(), std::string(parts[i]).c_str(), kDirFlags));
  if (!dir.valid()) return false;
  const std::string name(parts.back());
  struct stat st {};
  // The status is taken without following links, so a link in the file's place is not a regular
  // file and stays.
  return ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

std::int64_t days_of(const Date& d) { return days_from_civil(d); }

}  // namespace

json empty_scan() {
  json skipped;
  skipped["too_old"] = 0;
  skipped["encrypted"] = 0;
  skipped["no_valid_sei"] = 0;
  json out;
  out["eligible"] = json::array();
  out["skipped"] = std::move(skipped);
  out["total_scanned"] = 0;
  return out;
}

std::string_view last_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.b.mp4" gives ".mp4", while ".mp4" and "clip." give nothing. The result is a view into
  // `name` and must not outlive it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string_view stem(std::string_view name) {
  return name.substr(0, name.size() - last_extension(name).size());
}

std::int64_t days_from_civil(const Date& d) {
  // Howard Hinnant's algorithm: exact for the proleptic Gregorian calendar.
  const int y = d.month <= 2 ? d.year - 1 : d.year;
  // Integer division truncates toward zero, so negative years are shifted to round down: -1 gives
  // -400 / 400 = -1.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0 to February = 11, which puts the leap day at the end of the
  // shifted year.
  const unsigned mp = static_cast<unsigned>(d.month > 2 ? d.month - 3 : d.month + 9);
  // (153 * mp + 2) / 5 is the number of days before the month: 0 for March, 31 for April, 61 for
  // May.
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(d.day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<Date> parse_date(std::string_view s) {
  Date d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, d.year) || !digits(s, 5, 2, d.month) || !digits(s, 8, 2, d.day)) return std::nullopt;
  // The month is checked before days_in_month uses it; 2023-02-29 fails here because that month
  // has 28 days.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
    return std::nullopt;
  return d;
}

std::optional<DateTime> parse_minute_stem(std::string_view s) {
  // The exact length makes the fixed positions below valid: date at 0, hour at 11, minute at 14,
  // second at 17.
  if (s.size() != 19 || s[10] != '_' || s[13] != '-' || s[16] != '-') return std::nullopt;
  const auto date = parse_date(s.substr(0, 10));
  if (!date) return std::nullopt;
  DateTime w{*date};
  if (!digits(s, 11, 2, w.hour) || !digits(s, 14, 2, w.minute) || !digits(s, 17, 2, w.second))
    return std::nullopt;
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  return w;
}

std::int64_t local_to_epoch(const DateTime& wall) {
  // Solve local(u) == t for u, preferring the earlier solution; in a gap take the offset from
  // before the change (which lands after the gap).
  constexpr std::int64_t kFold = 24 * 3600;
  const std::int64_t t = naive_seconds(wall);
  // First guess: the offset in force at `t` taken as UTC, which may lie on the wrong side of a
  // clock change.
  const std::int64_t a = local_naive(t) - t;
  const std::int64_t u1 = t - a;
  const std::int64_t t1 = local_naive(u1);
  std::int64_t b;
  if (t1 == t) {
    // `u1` is a solution, but an earlier one may exist, so the offset of a day before is tried.
    // When clocks fall back from +2 to +1 at 01:00 UTC, 02:30 gives u1 = 01:30 UTC and u2 = 00:30
    // UTC, and the latter is returned.
    const std::int64_t u2 = u1 - kFold;
    b = local_naive(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const std::int64_t u2 = t - b;
  if (local_naive(u2) == t) return u2;
  // The offset changed within the past day, but this wall time occurs only once, so the first
  // solution stands.
  if (t1 == t) return u1;
  // Neither candidate matches, so the time was skipped. When clocks jump from +1 to +2 at 01:00
  // UTC, 02:30 gives 00:30 and 01:30 UTC; the later one reads 03:30 locally.
  return std::max(u1, u2);
}

Date local_date(std::time_t t) { return local_wall(t).date; }

std::int64_t clip_ts(std::string_view name, const struct stat& st) {
  // A name shorter than 19 characters is simply cut short by substr and fails the length check,
  // leaving the modification time.
  if (const auto w = parse_minute_stem(name.substr(0, 19))) return local_to_epoch(*w);
  std::int64_t s = st.st_mtim.tv_sec;
  // An instant 1.5 seconds before the epoch is stored as -2 s plus 500000000 ns and gives -1.
  if (s < 0 && st.st_mtim.tv_nsec > 0) ++s;  // the fraction dropped toward zero
  return s;
}

std::pair<std::optional<std::string>, std::optional<std::string>> minute_and_camera(std::string_view name) {
  const std::string_view s = stem(name);
  if (!parse_minute_stem(s.substr(0, 19))) return {};
  // At least one character must follow the dash: "2024-05-01_10-30-00-front.mp4" gives the camera
  // "front", an empty camera gives no pair at all.
  if (s.size() < 21 || s[19] != '-') return {};
  return {std::string(s.substr(0, 19)), std::string(s.substr(20))};
}

Date clip_day(std::string_view name, const struct stat& st) {
  // The date alone is enough here, so "2024-05-01 trip.mp4" has a recorded day although clip_ts
  // falls back to its modification time.
  if (const auto d = parse_date(name.substr(0, 10))) return *d;
  return local_date(st.st_mtim.tv_sec);
}

json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                   const std::string& file_type, std::int64_t ts) {
  json item;
  item["name"] = name;
  item["path"] = path;
  item["size"] = numfmt::fmt_size(static_cast<double>(size_bytes));
  item["size_bytes"] = size_bytes;
  item["type"] = file_type;
  item["ts"] = ts;
  // The keys are present from the start, so an item whose name does not follow the convention
  // still carries them as null.
  item["minute"] = nullptr;
  item["camera"] = nullptr;
  return item;
}

std::optional<std::string> find_recent_clips_root(const std::string& drive_path) {
  // Used as a stack, which makes the search depth-first without recursion.
  std::vector<std::string> pending{drive_path};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const auto entries = storage::detail::list_dir(folder, /*follow_links=*/true);
    if (!entries) continue;
    // These pointers refer into `entries` and are valid only within this round of the loop.
    std::vector<const Entry*> subfolders;
    for (const auto& e : *entries)
      if ((e.is_dir || e.link_to_dir) && !hidden(e.name)) subfolders.push_back(&e);
    // All subfolders of a level are compared before any is entered, so a RecentClips here wins
    // over one deeper inside an earlier sibling.
    for (const Entry* e : subfolders)
      if (lower_name(e->name) == RECENT_FOLDER_NAME) return join(folder, e->name);
    std::vector<std::string> visit;
    // A link may itself be the RecentClips folder but is never descended into, so links cannot
    // lead the search in circles.
    for (const Entry* e : subfolders)
      if (!e->is_link && !excluded(lower_name(e->name))) visit.push_back(join(folder, e->name));
    // Pushed in reverse so that the first folder listed is the next one popped.
    for (auto it = visit.rbegin(); it != visit.rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

namespace detail {

json scan_footage_at(std::string_view drive_path, const std::vector<std::string>& roots, timespec now) {
  const auto drive = path_gate::safe_external_path(drive_path, roots);
  if (!drive) return empty_scan();
  const auto recent = find_recent_clips_root(*drive);
  if (!recent) return empty_scan();

  // The cut-off is the same wall-clock time 31 calendar days back; ages compare wall clocks.
  const std::int64_t cutoff = naive_seconds(local_wall(now.tv_sec)) - std::int64_t{MAX_AGE_DAYS} * 86400;
  // Breaks the tie when a file's whole second equals the cut-off's; a file exactly at the cut-off
  // is kept.
  const long cutoff_nsec = now.tv_nsec;

  json eligible = json::array();
  std::int64_t total = 0, too_old = 0;
  // Only the first readable file of each name counts; later ones with the same name in other
  // folders are passed over.
  std::unordered_set<std::string> seen;
  storage::detail::walk(*recent, roots, [&](const storage::detail::WalkFile& file) {
    const std::string& name = file.entry.name;
    if (hidden(name) || !is_video(name) || seen.count(name)) return;
    const auto status = file.regular_status();
    if (!status) return;
    const struct stat& st = *status;
    // Recorded only after the status was read, so an unreadable file does not hide a readable one
    // of the same name.
    seen.insert(name);
    ++total;
    const std::int64_t mtime = naive_seconds(local_wall(st.st_mtim.tv_sec));
    if (mtime < cutoff || (mtime == cutoff && st.st_mtim.tv_nsec < cutoff_nsec)) {
      ++too_old;
      return;
    }
    json item = eligible_item(name, file.path(), st.st_size, "recent", clip_ts(name, st));
    auto [minute, camera] = minute_and_camera(name);
    if (minute) item["minute"] = *minute;
    if (camera) item["camera"] = *camera;
    eligible.push_back(std::move(item));
  });

  json out = empty_scan();
  out["eligible"] = std::move(eligible);
  out["skipped"]["too_old"] = too_old;
  // Includes the files that were too old, so it equals the eligible items plus `too_old`.
  out["total_scanned"] = total;
  return out;
}

}  // namespace detail

json scan_footage(std::string_view drive_path, const std::vector<std::string>& roots) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return detail::scan_footage_at(drive_path, roots, now);
}

std::vector<json> list_deletable_clips(std::string_view drive_path, const std::vector<std::string>& roots,
                                       std::optional<double> older_than_days, std::optional<Date> today) {
  // Not-a-number compares false with every age and so would list every clip.
  if (older_than_days && !std::isfinite(*older_than_days))
    throw ValueError("older_than_days must be a finite number, not " + numfmt::shortest(*older_than_days));
  const auto drive = path_gate::safe_external_path(drive_path, roots);
  if (!drive) return {};
  const auto recent = find_recent_clips_root(*drive);
  if (!recent) return {};
  const std::int64_t reference = days_of(today ? *today : local_date(std::time(nullptr)));

  std::vector<json> clips;
  storage::detail::walk(*recent, roots, [&](const storage::detail::WalkFile& file) {
    const std::string& name = file.entry.name;
    // Unlike the scan, same-named files in different folders are all listed, each with its own
    // path.
    if (hidden(name) || !is_video(name)) return;
    const auto status = file.regular_status();
    if (!status) return;
    const struct stat& st = *status;
    // The age compared with the count as given: 2.5 days passes over a clip 2 days old.
    const auto age = static_cast<double>(reference - days_of(clip_day(name, st)));
    // A clip dated after `reference` has a negative age, so even a limit of 0 passes over it.
    if (older_than_days && age < *older_than_days) return;
    json clip;
    clip["name"] = name;
    clip["path"] = file.path();
    clip["size_bytes"] = static_cast<std::int64_t>(st.st_size);
    clips.push_back(std::move(clip));
  });
  return clips;
}

bool inside_recent_clips(std::string_view real_path, std::string_view root_real) {
  const auto rest = path_gate::below(real_path, root_real);
  if (!rest) return false;
  std::vector<std::string_view> folders = path_gate::components(*rest);
  if (folders.empty()) return false;
  folders.pop_back();  // the file itself
  bool recent = false;
  for (std::string_view folder : folders) {
    const std::string lower = lower_name(folder);
    // An excluded folder decides at once, even below RecentClips: "RecentClips/SavedClips/x.mp4"
    // is refused.
    if (excluded(lower)) return false;
    if (lower == RECENT_FOLDER_NAME) recent = true;
  }
  return recent;
}

json delete_clips(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  std::int64_t deleted = 0, failed = 0;
  for (const auto& path : paths) {
    const auto checked = path_gate::check_external_path(path, roots, true);
    // Extension and folders are judged on the path the gate returned, not on the text the caller
    // gave.
    const bool allowed = checked && is_video(checked->real.substr(checked->real.rfind('/') + 1)) &&
                         inside_recent_clips(checked->real, checked->root_real);
    // Each path adds to exactly one counter, so the two sum to the number of paths; a path given
    // twice is deleted once and then counts as failed.
    if (allowed && remove_below(checked->real, checked->root_real))
      ++deleted;
    else
      ++failed;
  }
  json out;
  out["deleted"] = deleted;
  out["failed"] = failed;
  return out;
}

}  // namespace core::storage::footage
