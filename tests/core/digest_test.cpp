/*
 * Holds SHA-256 of bytes in memory to known values, then uses it as the yardstick for the digest
 * of a file.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

TEST(Digest, KnownValuesAndFileEqualsBytes) {
  EXPECT_EQ(core::digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testutil::TempDir dir;
  std::string big;
  // The odd 17 bytes make a reader that works in power-of-two chunks end on a partial one.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>(i * 7);
  testutil::write_file(dir / "f", big);
  EXPECT_EQ(core::digest::sha256_file_hex(dir / "f"), core::digest::sha256_hex(big));
  EXPECT_THROW(core::digest::sha256_file_hex(dir / "missing"), core::OSError);
}
