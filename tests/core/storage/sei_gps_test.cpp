/*
 * Checks how clip frames become speed samples, per-second trip points and daily GPS log files.
 * Synthetic frames go through the two samplers, whose results are compared by value, time or log
 * line; the log file tests skip that stage and build their points directly. Tests that depend on
 * where a day begins hold a fixed time zone for their whole run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/digest.h"
#include "core/errors.h"
#include "core/storage/sei.h"
#include "support/locale_guard.h"
#include "support/test_util.h"

namespace sei = core::storage::sei;
using sei::TripPoint;

namespace {

SeiMetadata at(double lat, double lon, float speed = 0) {
  SeiMetadata m;
  m.set_latitude_deg(lat);
  m.set_longitude_deg(lon);
  m.set_vehicle_speed_mps(speed);
  return m;
}

std::vector<SeiMetadata> frames(size_t n, double lat = 37.5, double lon = -122.25) {
  return std::vector<SeiMetadata>(n, at(lat, lon, 5.0f));
}

TripPoint point(std::int64_t ms, double lat = 52.5, double lon = 13.25, double speed = 1.5) {
  TripPoint p;
  p.sys_time = p.time = ms;
  p.lat = lat;
  p.lon = lon;
  p.speed = speed;
  return p;
}

std::vector<std::int64_t> times(const std::vector<TripPoint>& points) {
  std::vector<std::int64_t> out;
  for (const auto& p : points) out.push_back(p.time);
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives names in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(SeiGps, SpeedSamples) {
  auto speeds = [](std::vector<float> v) {
    std::vector<SeiMetadata> m;
    for (float s : v) m.push_back(at(0, 0, s));
    return sei::speed_samples_kmh(m);
  };
  EXPECT_EQ(speeds({}), std::vector<double>{});
  EXPECT_EQ(speeds({10}), std::vector<double>{36.0});
  EXPECT_EQ(speeds({10, 12.34f}), (std::vector<double>{36.0, 44.42}));
  EXPECT_EQ(speeds({1, 2, 3}), (std::vector<double>{3.6, 7.2, 10.8}));
  EXPECT_EQ(speeds({1, 2, 3, 4}), (std::vector<double>{3.6, 10.8, 14.4}));  // frames 0, 2, 3
  // Samples come from the first frame, the one at n/2 and the last, with repeats dropped for short
  // clips. For 2164 frames those are 0, 1082 and 2163, so 20 and 30 m/s give 72 and 108 km/h.
  std::vector<float> minute(2164, 0.0f);
  minute[1082] = 20.0f;
  minute[2163] = 30.0f;
  EXPECT_EQ(speeds(minute), (std::vector<double>{0.0, 72.0, 108.0}));
}

TEST(SeiGps, TripPointsOnePerSecondWithFix) {
  const std::time_t s = 1767225600;  // whole second
  EXPECT_EQ(times(sei::sample_trip_points({{double(s), frames(36)}})), (std::vector<std::int64_t>{s * 1000}));
  // Every 36th frame is sampled and counts as one second: 36 frames give only frame 0, while a
  // 37th, frame 36, adds a point at +1000 ms.
  auto f37 = frames(37);
  EXPECT_EQ(times(sei::sample_trip_points({{double(s), f37}})),
            (std::vector<std::int64_t>{s * 1000, s * 1000 + 1000}));
  const auto p = sei::sample_trip_points({{double(s), f37}})[0];
  EXPECT_EQ(p, point(s * 1000, 37.5, -122.25, 5.0));

  // No fix at 0/0 (either sign of zero); latitude 0 alone is a fix; not-a-number is not zero.
  auto f = frames(36 * 5);
  // With 180 frames the sampled ones are 0, 36, 72, 108 and 144. The first two have no fix and are
  // dropped without shifting the rest, so the first point left is frame 72 at +2000 ms.
  f[0] = at(0.0, 0.0);
  f[36] = at(-0.0, 0.0);
  f[72] = at(0.0, 5.0, 0.125f);
  f[108] = at(std::nan(""), 0.0);
  const auto pts = sei::sample_trip_points({{double(s), f}});
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].time, s * 1000 + 2000);
  // 0.125 is an exact tie at two decimals and goes to the even digit.
  EXPECT_EQ(pts[0].speed, 0.12);
  EXPECT_EQ(sei::trip_point_line(pts[0]), std::to_string(s * 1000 + 2000) + "," + std::to_string(s * 1000 + 2000) +
                                              ",0.0,5.0,0,0.12,0,0,0");
  EXPECT_TRUE(std::isnan(pts[1].lat));

  // A start time with a fraction truncates toward zero.
  EXPECT_EQ(times(sei::sample_trip_points({{1.0005, frames(1)}})), std::vector<std::int64_t>{1000});
  // Neither not-a-number nor 1e300 seconds can be held as a 64-bit count of milliseconds.
  EXPECT_THROW(sei::sample_trip_points({{std::nan(""), frames(1)}}), core::ValueError);
  EXPECT_THROW(sei::sample_trip_points({{1e300, frames(1)}}), core::ValueError);
}

TEST(SeiGps, TripPointsSortedStablyAcrossClips) {
  auto a = frames(73, 1.0, 1.0);  // 3 points at +0, +1, +2 s
  auto b = frames(73, 2.0, 2.0);
  auto late = frames(36, 3.0, 3.0);
  // The latest clip is passed first, so the expected order can only come from sorting. Clips a and
  // b give equal times, and each tie keeps the input order: latitude 1 before 2.
  const auto pts = sei::sample_trip_points({{200.0, late}, {100.0, a}, {100.0, b}});
  EXPECT_EQ(times(pts), (std::vector<std::int64_t>{100000, 100000, 101000, 101000, 102000, 102000, 200000}));
  std::vector<double> lats;
  for (const auto& p : pts) lats.push_back(p.lat);
  EXPECT_EQ(lats, (std::vector<double>{1, 2, 1, 2, 1, 2, 3}));
}

TEST(SeiGps, LineTexts) {
  TripPoint p = point(1700000000123, 37.0, 0.00005, 12.35);
  EXPECT_EQ(sei::trip_point_line(p), "1700000000123,1700000000123,37.0,5e-05,0,12.35,0,0,0");
  // Negative zero keeps its sign, and a value in exponent form gets no .0, unlike a whole number
  // such as 37.0.
  p = point(-5, -0.0, 1e16, 0.0);
  EXPECT_EQ(sei::trip_point_line(p), "-5,-5,-0.0,1e+16,0,0.0,0,0,0");
}

TEST(SeiGps, DayLogsSplitAtLocalMidnight) {
  testutil::ScopedTimeZone tz("Europe/Berlin");  // a day of 23 hours in March
  testutil::TempDir dir;
  EXPECT_TRUE(sei::write_day_gps_logs({}, dir.path()).empty());
  EXPECT_TRUE(files_in(dir.path()).empty());

  // 2026-03-28 23:59:59 and 2026-03-29 00:00:00 in Berlin (UTC+1), then the last second of
  // 2026-03-29, a day of 23 hours (UTC+2 from 02:00): 21:59:59 UTC.
  const std::int64_t before = 1774738799000, after = before + 1000, end_of_short_day = 1774821599000;
  const std::vector<TripPoint> pts = {point(before), point(after, 52.25), point(end_of_short_day, 52.125)};
  const auto paths = sei::write_day_gps_logs(pts, dir.path());
  ASSERT_EQ(paths.size(), 2u);
  const std::string first = testutil::read_file(paths[0]);
  const std::string second = testutil::read_file(paths[1]);
  EXPECT_EQ(first, "1774738799000,1774738799000,52.5,13.25,0,1.5,0,0,0\n");
  EXPECT_EQ(second,
            "1774738800000,1774738800000,52.25,13.25,0,1.5,0,0,0\n"
            "1774821599000,1774821599000,52.125,13.25,0,1.5,0,0,0\n");
  // The name is the local date plus the first eight hex digits of the SHA-256 of the file's own
  // bytes, so equal content leads back to the same name.
  EXPECT_EQ(paths[0], dir / ("2026-03-28-" + core::digest::sha256_hex(first).substr(0, 8) + ".log"));
  EXPECT_EQ(paths[1], dir / ("2026-03-29-" + core::digest::sha256_hex(second).substr(0, 8) + ".log"));

  // The same points again give the same names and bytes, under any locale; a changed day a new
  // name beside the old file.
  {
    testutil::ScopedCommaLocale locale;
    ASSERT_TRUE(locale.active());
    EXPECT_EQ(sei::write_day_gps_logs(pts, dir.path()), paths);
  }
  EXPECT_EQ(testutil::read_file(paths[1]), second);
  auto changed = pts;
  // The third point falls on 29 March, so only that day's file gets a new name. With the unchanged
  // first file and the old second one, that makes three.
  changed[2].lat = 52.0;
  EXPECT_NE(sei::write_day_gps_logs(changed, dir.path())[1], paths[1]);
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

TEST(SeiGps, DayLogFailures) {
  testutil::ScopedTimeZone tz("Europe/Berlin");  // a day of 23 hours in March
  testutil::TempDir dir;
  // A day outside the calendar fails before any file is written.
  EXPECT_THROW(sei::write_day_gps_logs({point(1774738799000), point(400000000000000000)}, dir.path()),
               core::ValueError);
  // The first point is valid and belongs to an earlier day, so an empty folder shows that the days
  // are worked out before the first write.
  EXPECT_TRUE(files_in(dir.path()).empty());
  EXPECT_THROW(sei::write_day_gps_logs({point(1774738799000)}, dir / "missing"), core::OSError);
}
