// Room for a few waits of one kind at a time (the sign-in and link waits a page starts, the wallet
// attempts): a page that starts wait after wait, each allowed to last for ages, keeps only the
// newest few, and every newcomer beyond them ends the oldest one, which then answers as if its time
// had run out. So parked waits hold a bounded number of threads, whatever the page sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "core/manual_reset_event.h"

namespace core {

// How many waits of one kind run at once: more than a page has reason to start (a wait it forgot
// about, one for the step it shows now), few enough that parked waits stay a handful of threads.
inline constexpr std::size_t WAITS_OF_A_KIND = 4;

class WaitRoom {
 public:
  // One wait's place; leaving it (its destruction) frees it. Belongs to the waiting thread.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Waits up to `seconds` on the event the place was taken for; true when the event is set.
    // Returns false at once when a newer wait has ended this one.
    bool wait(double seconds) { return event_.wait(seconds, &ended_); }
    // Whether a newer wait of the kind has ended this one.
    bool ended() const { return ended_.load(); }

   private:
    friend class WaitRoom;
    Place(WaitRoom* room, ManualResetEvent& event) : room_(room), event_(event) {}
    WaitRoom* room_;  // null: a wait that parks nothing (a look without waiting)
    ManualResetEvent& event_;
    std::atomic<bool> ended_{false};
    std::list<Place*>::iterator at_;  // in room_->waits_ while listed (under room_->mu_)
    bool listed_ = false;
  };

  // `places` is at least 1.
  explicit WaitRoom(std::size_t places = WAITS_OF_A_KIND) : places_(places) {}
  WaitRoom(const WaitRoom&) = delete;
  WaitRoom& operator=(const WaitRoom&) = delete;

  // A place for a wait of up to `seconds` on `event`, which outlives the place. When every place
  // is taken, the oldest one's wait ends (its event is woken). A wait of zero or less (or NaN) only
  // looks and takes no place. Any thread.
  std::unique_ptr<Place> enter(ManualResetEvent& event, double seconds) {
    std::unique_ptr<Place> place(new Place(seconds > 0 ? this : nullptr, event));
    if (!place->room_) return place;
    std::lock_guard<std::mutex> lock(mu_);
    while (!waits_.empty() && waits_.size() >= places_) {
      Place* oldest = waits_.front();
      waits_.pop_front();
      oldest->listed_ = false;
      oldest->ended_ = true;
      oldest->event_.wake();  // the oldest is still alive: leaving takes mu_, held here
    }
    place->at_ = waits_.insert(waits_.end(), place.get());
    place->listed_ = true;
    return place;
  }

  // The waits holding a place now. Any thread.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_.size();
  }

 private:
  void leave(Place& place) {
    std::lock_guard<std::mutex> lock(mu_);
    if (place.listed_) waits_.erase(place.at_);
    place.listed_ = false;
  }

  const std::size_t places_;
  mutable std::mutex mu_;
  std::list<Place*> waits_;  // oldest first
};

inline WaitRoom::Place::~Place() {
  if (room_) room_->leave(*this);
}

}  // namespace core
