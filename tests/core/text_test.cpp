/*
 * Pins the exact output of the text helpers: quoting, UTF-8 checks and decoding, stripping, local
 * times and percent-encoding. Failure messages pass malformed bytes through quoted so that they
 * stay readable. The time tests set a named zone before they format anything, because the expected
 * texts depend on it.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace core::text {
namespace {

TEST(Quoted, ChoosesQuotesAndEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"production", "'production'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\xEF\xBB\xBFprod", "'\\ufeffprod'"},        // byte-order mark
      {"caf\xC3\xA9 \xE2\x80\x94", "'caf\xC3\xA9 \xE2\x80\x94'"},  // printable non-ASCII stays
      {"\xC2\xA0", "'\\xa0'"},                       // no-break space is escaped
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},         // a tag character
      {"bad\xFF", "'bad\\udcff'"},                    // a byte that is not UTF-8
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Repr, RendersKindAndQuotedMessage) {
  EXPECT_EQ(repr(ValueError("bad 'x'")), "ValueError(\"bad 'x'\")");
  // The error number is left out of the rendering; only the message appears.
  EXPECT_EQ(repr(OSError(2, "gone")), "OSError('gone')");
  EXPECT_EQ(repr(std::runtime_error("boom")), "RuntimeError('boom')");
}

TEST(Utf8, ValidatesAndReplaces) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x9A\x97"));
  // In order: an overlong slash, the surrogate U+D800, U+110000 just past the last code point, a
  // truncated sequence, and a continuation byte with no lead.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << text::quoted(bad);
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(decode_utf8_replace("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_utf8_replace("x\xE2\x82y"), "x\xEF\xBF\xBDy");
  // 0xC0 can't start a sequence, so each byte is replaced by itself.
  EXPECT_EQ(decode_utf8_replace("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, CheckRaisesTheDecodeErrorNamingTheFirstBadByte) {
  EXPECT_NO_THROW(check_utf8(""));
  EXPECT_NO_THROW(check_utf8("plain \xC3\xA9"));
  const struct {
    std::string bytes, message;
  } cases[] = {
      {"ab\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"a\xE2\x82", "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
      {"\xE2\x28\xA1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
  };
  // Positions count bytes from zero and name the start of the broken sequence: in the second case
  // 0xe2 at 1, not the end of the text.
  for (const auto& c : cases) {
    try {
      check_utf8(c.bytes, "");
      // Without this, a call that returned normally would pass unnoticed.
      ADD_FAILURE() << "no error for " << quoted(c.bytes);
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    check_utf8("\xFF", "the file x");
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_STREQ(e.what(), "the file x: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  }
}

TEST(Strip, RemovesUnicodeWhitespaceButNotTheByteOrderMark) {
  EXPECT_EQ(strip(" prod\n"), "prod");
  // U+00A0 in front and U+2003 behind are both whitespace in Unicode; U+FEFF, tested next, is not.
  EXPECT_EQ(strip("\xC2\xA0stage\xE2\x80\x83"), "stage");
  EXPECT_EQ(strip("\xEF\xBB\xBFprod"), "\xEF\xBB\xBFprod");
  EXPECT_EQ(strip(" \t\r\n"), "");
}

TEST(LocalTime, FollowsTheZoneWithDaylightSaving) {
  testutil::ScopedTimeZone tz("Europe/Berlin");
  EXPECT_EQ(local_timestamp(1772701622), "2026-03-05T10:07:02");  // winter, UTC+1
  EXPECT_EQ(local_timestamp(1782810000), "2026-06-30T11:00:00");  // summer, UTC+2
  const auto when = local_time(1782810000);
  ASSERT_TRUE(when.has_value());
  // Sequences the formatter doesn't know are copied as they stand, a final percent sign and a
  // doubled one included.
  EXPECT_EQ(format_time(*when, "%Y-%m-%d  %H:%M|%S%%%q%"), "2026-06-30  11:00|00%%%q%");
  EXPECT_EQ(format_time(LocalTime{987, 1, 2, 3, 4, 5}, "%Y-%m-%d_%H-%M-%S"), "0987-01-02_03-04-05");
}

TEST(LocalIsoTimestamp, CarriesMicrosecondsAndTheOffset) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  struct {
    const char* zone;
    long long us;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", 1772701622000000, "2026-03-05T10:07:02+01:00"},  // whole second: no fraction
      {"Europe/Berlin", 1782810000045000, "2026-06-30T11:00:00.045000+02:00"},
      {"Europe/Berlin", 1782810000000001, "2026-06-30T11:00:00.000001+02:00"},
      {"America/St_Johns", 1772701622500000, "2026-03-05T05:37:02.500000-03:30"},
      {"Africa/Monrovia", 0, "1969-12-31T23:15:30-00:44:30"},  // an offset with seconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testutil::ScopedTimeZone zone(c.zone);
    // Monrovia's case is midnight UTC less 44 minutes 30 seconds, which falls on the day before. A
    // fraction, when there is one, has six digits: 45000 microseconds gives .045000.
    EXPECT_EQ(local_iso_timestamp(system_clock::time_point(microseconds(c.us))), c.want);
  }
}

// What a URL carries unescaped stays; every other byte, multi-byte characters and "%" included,
// is escaped, and one decoding gives the text back.
TEST(PercentEncode, EscapesAllButTheUnreservedAndRoundTrips) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:38251/cb?a=b c"), "http%3A%2F%2F127.0.0.1%3A38251%2Fcb%3Fa%3Db%20c");
  EXPECT_EQ(percent_encode("x~y_z-1.html"), "x~y_z-1.html");
  EXPECT_EQ(percent_encode("caf\xC3\xA9 100%"), "caf%C3%A9%20100%25");
  std::string every;
  // Starts at 1, so NUL is not covered; the percent sign is, and would break the round trip if
  // left unescaped.
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  EXPECT_EQ(percent_decode(percent_encode(every)), every);
}

}  // namespace
}  // namespace core::text

