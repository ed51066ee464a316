// The shipped trust: what a bundle must hold, the bundle the build ships, and a program without it.
#include "core/https_trust.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace {

namespace trust = core::https_trust;

TEST(HttpsTrust, BundleMustHoldCertificates) {
  testutil::TempDir dir;
  testutil::write_file(dir / "empty.pem", "");
  EXPECT_THROW(trust::TlsContext(dir / "missing.pem"), core::OSError);
  EXPECT_THROW(trust::TlsContext(dir / "empty.pem"), core::ValueError);
  EXPECT_THROW(trust::use_ca_file(dir / "empty.pem"), core::ValueError);
}

TEST(HttpsTrust, ShippedBundleHoldsTheRootCertificates) {
  std::string bundle = std::string(KORRIN_BIN_DIR) + "/" + trust::CA_BUNDLE_NAME;
  ASSERT_NO_THROW(trust::TlsContext{bundle});
  std::string pem = testutil::read_file(bundle);
  size_t count = 0;
  for (size_t p = 0; (p = pem.find("BEGIN CERTIFICATE", p)) != std::string::npos; ++p) ++count;
  EXPECT_GT(count, 100u);
}

TEST(HttpsTrust, ProgramDoesNotStartWithoutItsBundle) {
  testutil::ScopedHome home;
  testutil::TempDir dir;
  std::filesystem::copy_file(std::string(KORRIN_BIN_DIR) + "/Korrin", dir / "Korrin");
  auto r = testutil::run({dir / "Korrin"}, {"HOME=" + home.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(trust::CA_BUNDLE_NAME), std::string::npos) << r.err;
}

}  // namespace
