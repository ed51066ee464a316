/*
 * Checks the in-memory request log and the window that shows it. Entries go in through record()
 * and come back as one JSON array from get_log(), which the tests read for size limit, order, time
 * stamp and refusals. The last test drives open_window() against a fake toolkit, through opening,
 * reuse and reopening after a close.
 */
#include "core/network_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/api.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/toolkit/fake_toolkit.h"

namespace core::network_log {
namespace {

class NetworkLogTest : public ::testing::Test {
 protected:
  // The log outlives a single test, so it is emptied on both sides of each one.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

TEST_F(NetworkLogTest, KeepsTheNewest300OldestFirst) {
  // Numbers 0 to 300 make 301 entries, one over the limit, so 0 is dropped and 1 to 300 remain.
  for (int i = 0; i < 301; ++i) record({{"method", "GET"}, {"n", i}});
  const json log = get_log();
  ASSERT_EQ(log.size(), MAX_ENTRIES);
  EXPECT_EQ(log.front()["n"], 1);
  EXPECT_EQ(log.back()["n"], 300);
  clear();
  EXPECT_EQ(get_log(), json::array());
}

TEST_F(NetworkLogTest, StampsEachEntryWithTheNativeTime) {
  const double before = text::epoch_seconds_now();
  record(json::parse(R"({"method": "POST", "url": "https://x/session/create", "status": 201})"));
  record(json::parse(R"({"loggedAt": 1, "method": "GET"})"));
  const double after = text::epoch_seconds_now();
  const json log = get_log();
  // A new stamp goes last; one the page sent is replaced where it stood.
  EXPECT_EQ(log[0].size(), 4u);
  // Key order is insertion order: sorted keys would put loggedAt before method here.
  EXPECT_EQ(log[0].begin().key(), "method");
  EXPECT_EQ((--log[0].end()).key(), "loggedAt");
  EXPECT_EQ(log[1].begin().key(), "loggedAt");
  for (const auto& e : log) {
    // The second entry arrived with the integer 1, so a float within the bounds shows it was
    // overwritten.
    EXPECT_TRUE(e["loggedAt"].is_number_float());
    EXPECT_GE(e["loggedAt"].get<double>(), before);
    EXPECT_LE(e["loggedAt"].get<double>(), after);
  }
}

TEST_F(NetworkLogTest, RefusesEntriesThatAreNotObjects) {
  for (const json& bad : {json::array(), json("GET /x"), json(200), json(nullptr)}) EXPECT_THROW(record(bad), ValueError);
  EXPECT_EQ(get_log(), json::array());
}

TEST(NetworkLogWindow, OneWindowReusedUntilItCloses) {
  platform::toolkit::FakeToolkit toolkit;
  Api api(&toolkit);
  open_window(toolkit, api);
  ASSERT_EQ(toolkit.windows().size(), 1u);
  auto first = toolkit.window(0);
  const auto& o = first->options();
  EXPECT_EQ(o.title, "Pellam Desktop \xE2\x80\x94 Network Log");
  EXPECT_EQ(o.html, window_html());
  EXPECT_FALSE(o.url.has_value());
  EXPECT_EQ(o.js_api, &api);
  EXPECT_EQ(o.width, 760);
  EXPECT_EQ(o.height, 440);

  // Asked again, from several threads at once: the same window comes forward.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { open_window(toolkit, api); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(toolkit.windows().size(), 1u);
  EXPECT_TRUE(first->visible());

  // Closed by the user: the next request makes a fresh one.
  first->destroy();
  open_window(toolkit, api);
  ASSERT_EQ(toolkit.windows().size(), 1u);
  EXPECT_NE(toolkit.windows()[0], first);
  // Closes the second window while the local toolkit and api still exist.
  toolkit.windows()[0]->destroy();
}

}  // namespace
}  // namespace core::network_log
