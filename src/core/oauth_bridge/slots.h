// What the files of core/oauth_bridge share and the module's callers never see: the three callback
// slots, the Tesla attempt counter, the browser hand-off and the time-out text of log lines.
// Tests include it to look into the slots and to start from empty ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/manual_reset_event.h"
#include "core/wait_room.h"

namespace core::oauth_bridge::detail {

// One callback slot. The URL and the event change together, under the lock: filled (URL set, event
// set) or empty (no URL, event clear). The Apple slot alone stays filled after its sign-in took the
// URL, marked taken so that no other wait takes it again.
struct CallbackSlot {
  std::mutex lock;
  ManualResetEvent event;
  std::optional<std::string> url;
  // Whether a wait has taken the URL; a delivery makes it news again. Written under the lock, read
  // without it by the waits looking whether their turn has come.
  std::atomic<bool> taken{false};
  // The waits on this slot that the page has running: only the newest few of them go on waiting,
  // and a URL delivered while they do is the newest one's.
  WaitRoom waits;
};

CallbackSlot& apple_slot();
CallbackSlot& reset_password_slot();
CallbackSlot& tesla_slot();

// The Tesla-linking attempts started in this process. Changed only under the Tesla slot's lock; read
// without it by waiters that only look whether they were superseded.
std::atomic<std::int64_t>& tesla_generation();

// Every slot emptied and the counter back at 0, as when the process started. Tests only.
void reset_for_tests();

// Asks the browser to open `url` itself, which must be https: (any letter case); any other URL is
// refused with a log line and answers false. Errors of the browser pass through.
bool open_in_browser(const std::string& url);

// The line for a browser that answered that none was launched; the sign-in waits all the same.
void warn_not_launched();

// {"ok": false, "error": error}, the failed CallbackResult.
nlohmann::ordered_json failure(const char* error);

// A time-out as log lines show it: 180, 2.5.
std::string seconds_text(double seconds);

}  // namespace core::oauth_bridge::detail
