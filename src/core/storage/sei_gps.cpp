// Speed samples, one-per-second trip points and the day GPS logs derived from a clip's frames.
// The log's line format is the maker's device GPS log: nine values, no header, LF line ends.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "core/digest.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/storage/sei.h"
#include "core/text.h"

namespace core::storage::sei {
namespace {

constexpr double kKmhPerMps = 3.6;
constexpr size_t kNameDigestChars = 8;

// Milliseconds since the epoch of a frame time, truncated toward zero.
std::int64_t to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) throw ValueError("cannot convert float NaN to integer");
  // 2^63 is exactly representable; anything at or past it (or below -2^63) does not fit.
  if (!(ms < 9223372036854775808.0 && ms >= -9223372036854775808.0))
    throw ValueError("cannot convert float infinity or out-of-range value to integer");
  return static_cast<std::int64_t>(ms);
}

// "%Y-%m-%d" of the local calendar day that holds `time_ms`.
std::string local_day(std::int64_t time_ms) {
  std::int64_t secs = time_ms / 1000;
  if (time_ms % 1000 < 0) --secs;  // floor, so the last instant before the epoch is still 1969
  const auto local = text::local_time(static_cast<std::time_t>(secs));
  if (!local) throw ValueError("timestamp out of range for platform time_t");
  if (local->year < 1 || local->year > 9999)
    throw ValueError("year " + std::to_string(local->year) + " is out of range");
  return text::format_time(*local, "%Y-%m-%d");
}

}  // namespace

std::vector<double> speed_samples_kmh(const std::vector<SeiMetadata>& messages) {
  const size_t n = messages.size();
  if (n == 0) return {};
  std::vector<size_t> idx{0, n / 2, n - 1};
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());  // already ascending
  std::vector<double> samples;
  for (size_t i : idx) {
    const double mps = static_cast<double>(messages[i].vehicle_speed_mps());
    samples.push_back(numfmt::round_to(mps * kKmhPerMps, 2));
  }
  return samples;
}

std::vector<TripPoint> sample_trip_points(const std::vector<TimedClip>& clips) {
  std::vector<TripPoint> points;
  for (const TimedClip& clip : clips) {
    for (size_t i = 0; i < clip.messages.size(); i += SEI_FPS) {
      const SeiMetadata& m = clip.messages[i];
      // Both coordinates zero means no GPS fix (-0.0 == 0.0; not-a-number is not zero).
      if (m.latitude_deg() == 0.0 && m.longitude_deg() == 0.0) continue;
      TripPoint p;
      p.sys_time = p.time = to_ms(clip.start_time + static_cast<double>(i) / SEI_FPS);
      p.lat = m.latitude_deg();
      p.lon = m.longitude_deg();
      p.speed = numfmt::round_to(static_cast<double>(m.vehicle_speed_mps()), 2);
      points.push_back(p);
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const TripPoint& a, const TripPoint& b) { return a.time < b.time; });
  return points;
}

std::string trip_point_line(const TripPoint& p) {
  std::string line;
  line += numfmt::integer(p.sys_time) + ',';
  line += numfmt::integer(p.time) + ',';
  line += numfmt::shortest(p.lat) + ',';
  line += numfmt::shortest(p.lon) + ',';
  line += numfmt::integer(p.alt) + ',';
  line += numfmt::shortest(p.speed) + ',';
  line += numfmt::integer(p.climb) + ',';
  line += numfmt::integer(p.hor_error) + ',';
  line += numfmt::integer(p.ver_error);
  return line;
}

std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points, const std::string& out_dir) {
  // Every day first, so a time outside the calendar fails before any file exists.
  std::map<std::string, std::string> texts;  // ascending date text
  for (const TripPoint& p : points) {
    std::string& text = texts[local_day(p.time)];
    text += trip_point_line(p);
    text += '\n';
  }
  std::vector<std::string> paths;
  for (const auto& [day, text] : texts) {
    const std::string name = day + "-" + digest::sha256_hex(text).substr(0, kNameDigestChars) + ".log";
    const std::string path = fsutil::join(out_dir, name);
    fsutil::write_file_atomic(path, text);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace core::storage::sei
