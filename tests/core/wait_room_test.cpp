#include "core/wait_room.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace core
