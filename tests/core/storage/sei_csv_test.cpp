/*
 * Pins the exact text the CSV writer gives for SeiMetadata messages, and the schema that text
 * rests on. Whole rows, single cells and files on disk are compared as literal strings, so a
 * changed digit or line ending fails. A shared header constant and example message feed the row
 * and file tests, while cell() calls the formatter for one field directly.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/storage/sei.h"
#include "support/locale_guard.h"
#include "support/test_util.h"

namespace sei = core::storage::sei;

namespace {

// Ends in CRLF and is the whole expected output for an empty list, so the row tests only append
// records to it. Its sixteen names stand in the same order as the cells of the expected rows.
const std::string kHeader =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

// Leaves the left blinker and the brake unset, so the expected row shows false for both. 0.25f and
// -3.5f are exact in binary and print short; 13.4f is not, but the speed column rounds it to
// 13.40.
SeiMetadata example_message() {
  SeiMetadata m;
  m.set_version(1);
  m.set_gear_state(SeiMetadata::GEAR_DRIVE);
  m.set_frame_seq_no(12345);
  m.set_vehicle_speed_mps(13.4f);
  m.set_accelerator_pedal_position(0.25f);
  m.set_steering_wheel_angle(-3.5f);
  m.set_blinker_on_right(true);
  m.set_autopilot_state(SeiMetadata::NONE);
  m.set_latitude_deg(37.774929);
  m.set_longitude_deg(-122.419416);
  m.set_heading_deg(271.5);
  m.set_linear_acceleration_mps2_x(0.12);
  m.set_linear_acceleration_mps2_y(-0.03);
  m.set_linear_acceleration_mps2_z(9.81);
  return m;
}

// The text of one field's cell for a message.
std::string cell(const SeiMetadata& m, const char* field) {
  return sei::detail::format_field_value(m, SeiMetadata::descriptor()->FindFieldByName(field));
}

}  // namespace

TEST(SeiSchema, RegisteredUnderItsFileName) {
  const auto* d = SeiMetadata::descriptor();
  EXPECT_EQ(d->file()->name(), "dashcam.proto");
  EXPECT_EQ(d->full_name(), "SeiMetadata");
  EXPECT_EQ(d->field_count(), 16);
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_FALSE(d->field(i)->is_repeated());
    // Without presence an unset field cannot be told from one set to zero, which is why a default
    // message gives a full row of zeros, false and zero-valued enum names instead of empty cells.
    EXPECT_FALSE(d->field(i)->has_presence());
  }
  EXPECT_EQ(d->FindEnumTypeByName("Gear")->full_name(), "SeiMetadata.Gear");
  EXPECT_EQ(d->FindEnumTypeByName("AutopilotState")->full_name(), "SeiMetadata.AutopilotState");
}

TEST(SeiCsv, WorkedRecords) {
  EXPECT_EQ(sei::sei_csv_text({}), kHeader);
  EXPECT_EQ(sei::sei_csv_text({SeiMetadata()}), kHeader + "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n");
  EXPECT_EQ(sei::sei_csv_text({example_message(), SeiMetadata()}),
            kHeader +
                "1,GEAR_DRIVE,12345,13.40,0.25,-3.5,false,true,false,NONE,37.774929,-122.419416,271.5,0.12,-0.03,9.81\r\n"
                "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n");
}

TEST(SeiCsv, ValueTexts) {
  auto with = [](auto set) {
    SeiMetadata m;
    set(m);
    return m;
  };
  // Outside the speed column, floating-point cells show up to 16 significant digits with trailing
  // zeros dropped: 0.3f widened to double is 0.30000001192092896 and becomes 0.300000011920929.
  // Speed has two decimals, and the exact tie 0.125 goes to the even digit, 0.12. An enum number
  // without a name in the schema prints as the number, such as 7 or -2.
  const struct {
    SeiMetadata m;
    const char* field;
    const char* text;
  } cases[] = {
      {with([](auto& m) { m.set_accelerator_pedal_position(0.1f); }), "accelerator_pedal_position", "0.1000000014901161"},
      {with([](auto& m) { m.set_steering_wheel_angle(0.3f); }), "steering_wheel_angle", "0.300000011920929"},
      {with([](auto& m) { m.set_vehicle_speed_mps(12.345f); }), "vehicle_speed_mps", "12.35"},
      {with([](auto& m) { m.set_vehicle_speed_mps(0.125f); }), "vehicle_speed_mps", "0.12"},
      {with([](auto& m) { m.set_vehicle_speed_mps(-0.0f); }), "vehicle_speed_mps", "-0.00"},
      {with([](auto& m) { m.set_vehicle_speed_mps(-std::numeric_limits<float>::infinity()); }), "vehicle_speed_mps", "-inf"},
      {with([](auto& m) { m.set_latitude_deg(37.774929); }), "latitude_deg", "37.774929"},
      {with([](auto& m) { m.set_heading_deg(180.0); }), "heading_deg", "180"},
      {with([](auto& m) { m.set_longitude_deg(-0.0); }), "longitude_deg", "-0"},
      {with([](auto& m) { m.set_longitude_deg(std::numeric_limits<double>::quiet_NaN()); }), "longitude_deg", "nan"},
      {with([](auto& m) { m.set_linear_acceleration_mps2_x(0.00001); }), "linear_acceleration_mps2_x", "1e-05"},
      {with([](auto& m) { m.set_linear_acceleration_mps2_y(1e16); }), "linear_acceleration_mps2_y", "1e+16"},
      {with([](auto& m) { m.set_linear_acceleration_mps2_z(123456789.12345679); }), "linear_acceleration_mps2_z", "123456789.1234568"},
      {with([](auto& m) { m.set_gear_state(SeiMetadata::GEAR_REVERSE); }), "gear_state", "GEAR_REVERSE"},
      {with([](auto& m) { m.set_gear_state(static_cast<SeiMetadata::Gear>(7)); }), "gear_state", "7"},
      {with([](auto& m) { m.set_gear_state(static_cast<SeiMetadata::Gear>(-2)); }), "gear_state", "-2"},
      {with([](auto& m) { m.set_autopilot_state(SeiMetadata::TACC); }), "autopilot_state", "TACC"},
      {with([](auto& m) { m.set_frame_seq_no(18446744073709551615ull); }), "frame_seq_no", "18446744073709551615"},
      {with([](auto& m) { m.set_brake_applied(true); }), "brake_applied", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.m, c.field), c.text) << c.field << " " << c.text;
}

TEST(SeiCsv, FileIsReplacedWholeAndLocaleDoesNotMatter) {
  testutil::TempDir dir;
  const std::string path = dir / "2026-01-02_03-04-05-front.sei";
  std::vector<SeiMetadata> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(example_message());
  messages[1].set_vehicle_speed_mps(12.345f);
  messages[2].set_accelerator_pedal_position(0.1f);
  messages[3].set_linear_acceleration_mps2_x(0.00001);
  // The old content is far longer than five records, so any of it left behind by the write would
  // show up in the comparison below.
  testutil::write_file(path, std::string(100000, 'x'));
  sei::write_sei_csv(messages, path);
  const std::string plain = testutil::read_file(path);
  EXPECT_EQ(plain, sei::sei_csv_text(messages));
  EXPECT_EQ(plain.substr(plain.size() - 2), "\r\n");
  EXPECT_EQ(plain.find("\r\n\r\n"), std::string::npos);
  {
    testutil::ScopedCommaLocale locale;
    // If the comma locale did not take effect, the second write would match the first without
    // testing anything, so the test stops here.
    ASSERT_TRUE(locale.active());
    sei::write_sei_csv(messages, path);
  }
  EXPECT_EQ(testutil::read_file(path), plain);
  EXPECT_THROW(sei::write_sei_csv(messages, dir / "no/such/folder.sei"), core::OSError);
}
