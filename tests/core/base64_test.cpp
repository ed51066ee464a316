/*
 * Checks that encoding and strict decoding undo each other, and that the decoder rejects malformed
 * or non-canonical text with a message naming the reason and, for a misplaced character, its
 * offset.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace {

using core::base64::decode_strict;
using core::base64::encode;

// Lengths 0 to 69 cover all three remainders modulo 3, and the byte values wrap past 255.
TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(decode_strict(encode(bytes)), bytes) << i;
    bytes += static_cast<char>(i * 37 + 200);
  }
  // These bytes need the slash, which pins the standard alphabet.
  EXPECT_EQ(encode("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(decode_strict(""), "");
}

// Everything a lenient decoder lets through is refused: a signature text has one spelling.
TEST(Base64, DecoderRefusesAnyOtherSpelling) {
  // YQ== and YR== differ only in the four bits that padding discards, so accepting both would give
  // "a" two spellings.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"YQ=", "not a multiple of 4"},
      {"YQ", "not a multiple of 4"},
      {"YQ==\n", "not a multiple of 4"},
      {" YQ=", "character outside the base64 alphabet at offset 0"},
      {"YW\nIYWI=", "character outside the base64 alphabet at offset 2"},
      {"-_8=", "character outside the base64 alphabet at offset 0"},  // the URL-safe alphabet
      {"Y=Q=", "padding before the end at offset 1"},
      {"YQ===AAA", "padding before the end at offset 2"},
      {"====", "padding before the end at offset 0"},
      {"YR==", "non-zero padding bits"},  // also "a" to a lenient decoder
      {"YWJ=", "non-zero padding bits"},
      {"YQ\xC3\xA9", "character outside the base64 alphabet at offset 2"},
  };
  for (const auto& c : cases) {
    std::string message = testutil::value_error_message([&] { decode_strict(c.text); });
    EXPECT_NE(message.find(c.why), std::string::npos) << testing::PrintToString(c.text) << ": " << message;
  }
}

}  // namespace
