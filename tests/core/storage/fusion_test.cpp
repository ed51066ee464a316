#include "core/storage/fusion.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/errors.h"
#include "core/storage/sei.h"
#include "support/clip_builder.h"

namespace fusion = core::storage::fusion;
using fusion::FusionInput;

namespace {

const std::string kHeader =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z,source,source_seq,matched\r\n";

// A short camera CSV: each row is (frame_seq_no, latitude, longitude, heading); the coordinate
// pair is written from one letter code, so rows read like the trip they stand for.
struct R {
  std::string seq, lat, lon, heading;
};
std::string camera_csv(const std::vector<R>& rows) {
  std::string out = "frame_seq_no,latitude_deg,longitude_deg,heading_deg,extra\r\n";
  for (const auto& r : rows) out += r.seq + "," + r.lat + "," + r.lon + "," + r.heading + ",zz\r\n";
  return out;
}
R at(std::string seq, std::string pos, std::string heading = "h") { return {seq, pos, pos, heading}; }

// The expected fused record for those four columns.
std::string out_row(size_t i, std::string lat, std::string lon, std::string heading, std::string source,
                    std::string seq, std::string matched) {
  return ",," + std::to_string(i) + ",,,,,,,," + lat + "," + lon + "," + heading + ",,,," + source + "," + seq + "," +
         matched + "\r\n";
}

std::vector<std::string> records(const std::string& fused) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = fused.find("\r\n", start)) != std::string::npos; start = p + 2)
    out.push_back(fused.substr(start, p - start));
  EXPECT_EQ(start, fused.size()) << "every record, the last included, ends with CR LF";
  return out;
}

// The `matched` cell of each data record.
std::vector<std::string> matched(const std::string& fused) {
  std::vector<std::string> out;
  auto recs = records(fused);
  for (size_t i = 1; i < recs.size(); ++i) out.push_back(recs[i].substr(recs[i].rfind(',') + 1));
  return out;
}

std::vector<R> same_pos(size_t n, const std::string& pos, size_t first_seq = 0) {
  std::vector<R> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(at(std::to_string(first_seq + i), pos));
  return rows;
}

}  // namespace

TEST(Fusion, WorkedExample) {
  // front: X X A A B C; back: A A B C D D. One front heading is empty and filled from back.
  const std::vector<R> front = {at("100", "1", "f0"), at("101", "1", "f1"), at("102", "2", "f2"),
                                at("103", "2", ""),   at("104", "3", "f4"), at("105", "4", "f5")};
  const std::vector<R> back = {at("200", "2", "b0"), at("201", "2", "b1"), at("202", "3", "b2"),
                               at("203", "4", "b3"), at("204", "5", "b4"), at("205", "5", "b5")};
  // back first in input order: the tie still goes to front.
  const auto fused = fusion::fuse_sei_files({{"back", camera_csv(back)}, {"front", camera_csv(front)}});
  const std::string expected = kHeader +
                               out_row(0, "1", "1", "f0", "front", "100", "front") +
                               out_row(1, "1", "1", "f1", "front", "101", "front") +
                               out_row(2, "2", "2", "f2", "front", "102", "front|back") +
                               out_row(3, "2", "2", "b1", "front", "103", "front|back") +
                               out_row(4, "3", "3", "f4", "front", "104", "front|back") +
                               out_row(5, "4", "4", "f5", "front", "105", "front|back") +
                               out_row(6, "5", "5", "b4", "back", "204", "back") +
                               out_row(7, "5", "5", "b5", "back", "205", "back");
  EXPECT_EQ(fused.bytes, expected);
  EXPECT_EQ(fused.digest, core::digest::sha256_hex(expected));
}

TEST(Fusion, InputsWithoutRows) {
  EXPECT_THROW(
      {
        try {
          fusion::fuse_sei_files({});
        } catch (const core::ValueError& e) {
          EXPECT_STREQ(e.what(), "sei_inputs is empty");
          throw;
        }
      },
      core::ValueError);
  const auto empty = fusion::fuse_sei_files({{"front", ""}, {"back", camera_csv({})}, {"left", "\r\n\r\n"}});
  EXPECT_EQ(empty.bytes, kHeader);
  EXPECT_EQ(empty.digest, core::digest::sha256_hex(kHeader));
  // An empty camera beside one with rows contributes nothing.
  const auto one = fusion::fuse_sei_files({{"front", ""}, {"back", camera_csv(same_pos(3, "7", 40))}});
  EXPECT_EQ(one.bytes, kHeader + out_row(0, "7", "7", "h", "back", "40", "back") +
                           out_row(1, "7", "7", "h", "back", "41", "back") +
                           out_row(2, "7", "7", "h", "back", "42", "back"));
}

TEST(Fusion, InvalidUtf8FailsTheCall) {
  const std::string good = camera_csv(same_pos(2, "1"));
  for (const std::string& bad : {std::string("frame_seq_no\r\n\xff\r\n"), std::string("a\xc3"),
                                 std::string("\xed\xa0\x80")}) {
    EXPECT_THROW(fusion::fuse_sei_files({{"front", good}, {"back", bad}}), core::UnicodeDecodeError);
  }
}

TEST(Fusion, BaseChoice) {
  const struct {
    std::vector<std::pair<std::string, size_t>> cams;  // label, row count (all at one position)
    std::string first_matched;
  } cases[] = {
      {{{"front", 100}, {"back", 101}}, "back|front"},
      {{{"back", 100}, {"front", 100}}, "front|back"},
      {{{"left", 100}, {"right", 100}}, "left|right"},
      {{{"Front", 5}, {"back", 5}}, "Front|back"},
      {{{"back", 5}, {" front", 5}}, "back| front"},
      {{{"back", 5}, {"front", 5}, {"front", 5}}, "front|back|front"},
  };
  for (const auto& c : cases) {
    std::vector<FusionInput> in;
    for (const auto& [label, n] : c.cams) in.push_back({label, camera_csv(same_pos(n, "7"))});
    const auto m = matched(fusion::fuse_sei_files(in).bytes);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.front(), c.first_matched);
  }
}

TEST(Fusion, CameraThatNeverMatchesLeadsTheFile) {
  const auto fused = fusion::fuse_sei_files(
      {{"front", camera_csv({at("0", "1"), at("1", "2")})}, {"back", camera_csv({at("9", "8"), at("10", "9")})}});
  EXPECT_EQ(fused.bytes, kHeader + out_row(0, "8", "8", "h", "back", "9", "back") +
                             out_row(1, "9", "9", "h", "back", "10", "back") +
                             out_row(2, "1", "1", "h", "front", "0", "front") +
                             out_row(3, "2", "2", "h", "front", "1", "front"));
}

TEST(Fusion, SyncRules) {
  using fusion::detail::parse_rows;
  using fusion::detail::sync_to_base;
  auto sync = [](const std::vector<R>& base, const std::vector<R>& other, size_t window = 60) {
    return sync_to_base(parse_rows(camera_csv(base)), parse_rows(camera_csv(other)), window);
  };
  using Map = fusion::detail::SyncMap;
  const auto U = fusion::detail::kUnmatched;
  // Text identity only: 37.5 vs 37.50 and 0 vs -0 are different places.
  EXPECT_EQ(sync({at("", "37.5"), at("", "0")}, {at("", "37.50"), at("", "-0")}), (Map{U, U}));
  // All-zero coordinates pair row by row from the first rows; surplus rows stay unmatched.
  EXPECT_EQ(sync(same_pos(3, "0"), same_pos(2, "0")), (Map{0, 1, U}));
  // A base row without coordinates neither matches nor moves the pointer.
  EXPECT_EQ(sync({at("", "5"), {"", "", "", ""}, at("", "5")}, same_pos(2, "5")), (Map{0, U, 1}));
  // The pointer never moves back: a coordinate seen again later cannot pair with the past.
  EXPECT_EQ(sync({at("", "2"), at("", "1")}, {at("", "1"), at("", "2")}), (Map{1, U}));
  // The window counts from the pointer: 59 rows ahead is found, 60 is not.
  std::vector<R> other = same_pos(59, "x");
  other.push_back(at("", "t"));
  EXPECT_EQ(sync({at("", "t")}, other), (Map{59}));
  other.insert(other.begin(), at("", "x"));
  EXPECT_EQ(sync({at("", "t")}, other), (Map{U}));
  EXPECT_EQ(sync({at("", "t")}, other, 61), (Map{60}));
}

TEST(Fusion, UnmatchedMiddleRowsAreDroppedAndBoundariesMerge) {
  // back's rows between its first and last match that no front row took are dropped.
  auto fused = fusion::fuse_sei_files(
      {{"front", camera_csv({at("0", "a"), at("1", "y"), at("2", "b")})},
       {"back", camera_csv({at("5", "a"), at("6", "z"), at("7", "b")})}});
  EXPECT_EQ(matched(fused.bytes), (std::vector<std::string>{"front|back", "front", "front|back"}));

  // Two cameras that never match the base: equal lengths, the earlier is the sub-base; rows of the
  // other that do not match it are dropped.
  fused = fusion::fuse_sei_files({{"front", camera_csv(same_pos(3, "f"))},
                                  {"left", camera_csv({at("10", "p"), at("11", "q")})},
                                  {"right", camera_csv({at("20", "r"), at("21", "q")})}});
  EXPECT_EQ(fused.bytes, kHeader + out_row(0, "p", "p", "h", "left", "10", "left") +
                             out_row(1, "q", "q", "h", "left", "11", "left|right") +
                             out_row(2, "f", "f", "h", "front", "0", "front") +
                             out_row(3, "f", "f", "h", "front", "1", "front") +
                             out_row(4, "f", "f", "h", "front", "2", "front"));
}

TEST(Fusion, CoalesceFillsFromLaterCandidates) {
  // A candidate without frame_seq_no is passed over for source and source_seq.
  const auto fused = fusion::fuse_sei_files({{"front", camera_csv({at("", "a", "")})},
                                             {"back", camera_csv({at("", "a", "")})},
                                             {"left", camera_csv({at("77", "a", "hl")})}});
  EXPECT_EQ(fused.bytes, kHeader + out_row(0, "a", "a", "hl", "left", "77", "front|back|left"));
}

TEST(Fusion, CellsKeepTheirTextAndAreQuotedWhereNeeded) {
  // Sixteen significant digits and odd texts pass through; a label with a comma is quoted.
  const std::string csv = "frame_seq_no,latitude_deg,longitude_deg,steering_wheel_angle\r\n"
                          "3,1,1,-3.141592653589793\r\n"
                          "4,1,1,\"say \"\"x\"\", y\"\r\n";
  const auto fused = fusion::fuse_sei_files({{"pillar,left", csv}});
  const auto recs = records(fused.bytes);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1], ",,0,,,-3.141592653589793,,,,,1,1,,,,,\"pillar,left\",3,\"pillar,left\"");
  EXPECT_EQ(recs[2], ",,1,,,\"say \"\"x\"\", y\",,,,,1,1,,,,,\"pillar,left\",4,\"pillar,left\"");
}

TEST(Fusion, RealCameraCsvsOfOneMinute) {
  // Two cameras of one drive (GPS moves every 4 frames); back starts 10 frames late and runs 5
  // frames longer, with its own frame counter.
  const auto frames = testutil::drive_frames(400);
  const auto longer = testutil::drive_frames(405);
  std::vector<SeiMetadata> back(longer.begin() + 10, longer.end());
  for (auto& m : back) m.set_frame_seq_no(m.frame_seq_no() + 5000);
  const auto fused = fusion::fuse_sei_files({{"front", core::storage::sei::sei_csv_text(frames)},
                                             {"back", core::storage::sei::sei_csv_text(back)}});
  const auto m = matched(fused.bytes);
  ASSERT_EQ(m.size(), 405u);  // 400 front rows, then back's 5 trailing rows
  // Frames 8..11 share a position; back holds only 10 and 11 of it, which pair with 8 and 9.
  EXPECT_EQ(m[7], "front");
  EXPECT_EQ(m[8], "front|back");
  EXPECT_EQ(m[10], "front");
  EXPECT_EQ(m[12], "front|back");
  EXPECT_EQ(m[399], "front|back");
  EXPECT_EQ(m[400], "back");
  const auto recs = records(fused.bytes);
  EXPECT_EQ(recs[13].substr(recs[13].size() - 19), "front,12,front|back");
  EXPECT_EQ(recs[401].substr(0, 20), "1,GEAR_DRIVE,400,13.");
  EXPECT_EQ(recs[401].substr(recs[401].size() - 14), "back,5400,back");
}
