// Room for a few waits of one kind at a time (the sign-in and link waits a page starts, the wallet
// attempts): a page that starts wait after wait, each allowed to last for ages, keeps only the
// newest few, and every newcomer beyond them ends the oldest one, which then answers as if its time
// had run out. So parked waits hold a bounded number of threads, whatever the page sends.
// Where the waits share one event (a callback slot), what it announces is the newest wait's turn:
// the older ones go on waiting, and the next newest has its turn once the newest leaves.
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
    // Waits up to `seconds` (zero or less: looks once) until it is this wait's turn (see
    // has_turn) while the event is set and `news()` holds (whether what the event announces is
    // still to be taken; it runs under the event's lock, so it reads atomics only). True then;
    // false at the time-out, or at once when a newer wait has ended this one.
    template <class News>
    bool wait_turn(double seconds, News news) {
      return event_.wait(seconds, &ended_, [&](bool set) { return set && has_turn() && news(); });
    }
    // Whether what the event announces is this wait's to take: it is the newest wait in the room,
    // or, for a look without waiting, no wait is in the room. Any thread.
    bool has_turn() const { return room_.newest_.load() == (parks_ ? this : nullptr); }
    // Whether a newer wait of the kind has ended this one.
    bool ended() const { return ended_.load(); }

   private:
    friend class WaitRoom;
    Place(WaitRoom& room, ManualResetEvent& event, bool parks) : room_(room), event_(event), parks_(parks) {}
    WaitRoom& room_;
    ManualResetEvent& event_;
    const bool parks_;  // false: a look without waiting, which takes no place
    std::atomic<bool> ended_{false};
    std::list<Place*>::iterator at_;  // in room_.waits_ while listed (under room_.mu_)
    bool listed_ = false;
  };

  // `places` is at least 1.
  explicit WaitRoom(std::size_t places = WAITS_OF_A_KIND) : places_(places) {}
  WaitRoom(const WaitRoom&) = delete;
  WaitRoom& operator=(const WaitRoom&) = delete;

  // A place for a wait of up to `seconds` on `event`, which outlives the place; the newest in the
  // room. When every place is taken, the oldest one's wait ends (its event is woken). A wait of zero
  // or less (or NaN) only looks and takes no place. Any thread.
  std::unique_ptr<Place> enter(ManualResetEvent& event, double seconds) {
    std::unique_ptr<Place> place(new Place(*this, event, seconds > 0));
    if (!place->parks_) return place;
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
    newest_ = place.get();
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
    if (newest_.load() != &place) return;
    newest_ = waits_.empty() ? nullptr : waits_.back();
    // Its turn may have come already: a return that the leaving wait did not take.
    if (!waits_.empty()) waits_.back()->event_.wake();  // alive: its leaving waits for mu_
  }

  const std::size_t places_;
  mutable std::mutex mu_;
  std::list<Place*> waits_;  // oldest first
  std::atomic<const Place*> newest_{nullptr};  // waits_.back(), or null; changed under mu_
};

inline WaitRoom::Place::~Place() {
  if (parks_) room_.leave(*this);
}

}  // namespace core
