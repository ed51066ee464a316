#include "core/https_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_util.h"

namespace core::https_client {
namespace {

TEST(HttpsClient, ProxyComesFromTheEnvironment) {
  struct {
    std::optional<std::string> lower, upper, expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "http://p:1", "http://p:1"},
      {"http://l:1", "http://u:1", "http://l:1"},
      {"", "http://u:1", std::nullopt},  // an empty lower-case setting names none
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv lower("https_proxy", c.lower);
    testutil::ScopedEnv upper("HTTPS_PROXY", c.upper);
    EXPECT_EQ(system_https_proxy(), c.expected);
  }
}

}  // namespace
}  // namespace core::https_client
