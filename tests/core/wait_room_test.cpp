#include "core/wait_room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <vector>

namespace core {
namespace {

TEST(WaitRoom, ANewcomerBeyondThePlacesEndsTheOldestWait) {
  WaitRoom room(3);
  ManualResetEvent event;
  std::vector<std::unique_ptr<WaitRoom::Place>> places;
  for (int i = 0; i < 3; ++i) places.push_back(room.enter(event, 1e308));
  // The oldest, asleep in its wait, is woken when the fourth comes.
  auto oldest = std::async(std::launch::async, [&] { return places[0]->wait(1e308); });
  places.push_back(room.enter(event, 1e308));
  EXPECT_FALSE(oldest.get());
  EXPECT_TRUE(places[0]->ended());
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(places[i]->ended()) << i;
  EXPECT_EQ(room.waiting(), 3u);

  // A wait that ended answers at once, unless its event is set.
  EXPECT_FALSE(places[0]->wait(1e308));
  event.set();
  EXPECT_TRUE(places[0]->wait(1e308));
  event.clear();

  // A wait that leaves frees its place: the next newcomer ends no one.
  places[2].reset();
  places.push_back(room.enter(event, 1e308));
  EXPECT_FALSE(places[1]->ended());
  EXPECT_FALSE(places[3]->ended());
  // Looking without waiting takes no place.
  for (double look : {0.0, -1.0, std::nan("")}) {
    auto place = room.enter(event, look);
    EXPECT_FALSE(place->wait(look));
    EXPECT_FALSE(places[1]->ended());
  }
  // The next oldest is the second one.
  places.push_back(room.enter(event, 1e308));
  EXPECT_TRUE(places[1]->ended());
  EXPECT_FALSE(places[3]->ended());
  places.clear();
  EXPECT_EQ(room.waiting(), 0u);
}

// Waits sharing one event: what it announces is the newest wait's turn. The older ones go on
// waiting, asleep, and the next newest has its turn as soon as the newest leaves.
TEST(WaitRoom, TheNewestWaitHasTheTurn) {
  WaitRoom room(3);
  ManualResetEvent event;
  std::atomic<bool> taken{false};
  auto news = [&] { return !taken.load(); };
  // A look takes the turn only while no wait is in the room.
  EXPECT_TRUE(room.enter(event, 0)->has_turn());
  auto older = room.enter(event, 1e308);
  auto newer = room.enter(event, 1e308);
  for (double look : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(room.enter(event, look)->has_turn()) << look;
  EXPECT_FALSE(older->has_turn());
  EXPECT_TRUE(newer->has_turn());

  auto older_turn = std::async(std::launch::async, [&] { return older->wait_turn(1e308, news); });
  event.set();
  EXPECT_TRUE(newer->wait_turn(1e308, news));
  EXPECT_FALSE(older->wait_turn(0, news));
  // The newer leaves without taking what was announced (its time ran out): the older has its turn.
  newer.reset();
  EXPECT_TRUE(older_turn.get());

  // Once a wait has taken it, there is no news for the next one until the next announcement.
  newer = room.enter(event, 1e308);
  taken = true;
  older_turn = std::async(std::launch::async, [&] { return older->wait_turn(1e308, news); });
  newer.reset();
  EXPECT_TRUE(older->has_turn());
  EXPECT_FALSE(older->wait_turn(0, news));
  EXPECT_NE(older_turn.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  taken = false;
  event.wake();
  EXPECT_TRUE(older_turn.get());

  // A wait that the room has ended never has the turn again.
  auto second = room.enter(event, 1e308);
  auto third = room.enter(event, 1e308);
  auto fourth = room.enter(event, 1e308);
  EXPECT_TRUE(older->ended());
  EXPECT_FALSE(older->has_turn());
  EXPECT_FALSE(older->wait_turn(1e308, news));
  EXPECT_TRUE(fourth->has_turn());
  // The newest to leave hands the turn to the newest left, whatever the order they came in.
  third.reset();
  EXPECT_TRUE(fourth->has_turn());
  fourth.reset();
  EXPECT_TRUE(second->has_turn());
  EXPECT_TRUE(second->wait_turn(1e308, news));
  second.reset();
  EXPECT_TRUE(room.enter(event, 0)->has_turn());
}

}  // namespace
}  // namespace core
