// The sign-ins whose answers come back as custom-scheme URLs: Apple, the password-reset link and
// Tesla account linking. Each runs on the calling bridge thread and blocks only that thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "core/errors.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/text.h"
#include "core/wait_room.h"
#include "platform/browser/browser.h"

namespace core::oauth_bridge {
namespace {

// A newer Tesla attempt supersedes a waiting one within this slice.
constexpr double TESLA_POLL_SECONDS = 0.25;

using Clock = std::chrono::steady_clock;

std::mutex g_browser_mu;
std::shared_ptr<platform::browser::Browser> g_browser;

std::shared_ptr<platform::browser::Browser> browser() {
  std::lock_guard<std::mutex> lock(g_browser_mu);
  return g_browser ? g_browser : platform::browser::system_browser();
}

// `seconds` from now on the monotonic clock; NaN or less than 0 counts as 0, and past about thirty
// years a wait is as good as endless.
Clock::time_point deadline_after(double seconds) {
  const double budget = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 1e9);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
}

double seconds_until(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Whether the slot's URL is still to be taken, as a place's wait for its turn asks it.
auto news_of(const detail::CallbackSlot& slot) {
  return [&slot] { return !slot.taken.load(); };
}

// With the slot's lock held: takes the slot's URL when no wait has taken it yet and it is
// `place`'s turn, so a URL goes to one wait only, the newest. `keep`: the URL and event stay (the
// Apple sign-in's), else the slot is emptied, event included, in the same step.
std::optional<std::string> take_locked(detail::CallbackSlot& slot, const WaitRoom::Place& place, bool keep) {
  if (!slot.url || slot.taken || !place.has_turn()) return std::nullopt;
  slot.taken = true;
  std::string url = *slot.url;
  if (!keep) {
    slot.url.reset();
    slot.event.clear();
  }
  return url;
}

// Takes the slot's URL on `place`'s turn, waiting for it until `deadline`; nullopt at the deadline
// or once a newer wait has ended this one. A turn that a newer wait took over sends it back to
// waiting: the URL is that wait's.
std::optional<std::string> take_in_turn(detail::CallbackSlot& slot, WaitRoom::Place& place, Clock::time_point deadline,
                                        bool keep) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(slot.lock);
      if (std::optional<std::string> url = take_locked(slot, place, keep)) return url;
    }
    if (!place.wait_turn(seconds_until(deadline), news_of(slot))) return std::nullopt;
  }
}

}  // namespace

namespace detail {

json failure(const char* error) {
  json out = json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

void warn_not_launched() { log("system browser reported that no browser was launched; waiting anyway"); }

bool open_in_browser(const std::string& url) {
  // The page builds these URLs; only a web address may reach the system's opener.
  if (!text::iequals_ascii(std::string_view(url).substr(0, 8), "https://")) {
    log("refusing to open a URL that is not https: in the system browser");
    return false;
  }
  return browser()->open(url);
}

}  // namespace detail

void set_browser(std::shared_ptr<platform::browser::Browser> b) {
  std::lock_guard<std::mutex> lock(g_browser_mu);
  g_browser = std::move(b);
}

json open_apple_signin(const std::string& url, double timeout) {
  detail::CallbackSlot& slot = detail::apple_slot();
  // In the room before the slot is cleared: from then on a return is this sign-in's, not an older
  // one's, even one that its own browser delivers before the wait begins.
  const auto place = slot.waits.enter(slot.event, timeout);
  {
    // A return delivered before this sign-in is forgotten; URL and event go together.
    std::lock_guard<std::mutex> lock(slot.lock);
    slot.url.reset();
    slot.event.clear();
  }
  log("opening system browser for " + text::quoted(url));
  if (!detail::open_in_browser(url)) detail::warn_not_launched();
  // The URL stays until the next sign-in clears the slot, marked taken: no other sign-in reads it.
  const std::optional<std::string> received = take_in_turn(slot, *place, deadline_after(timeout), true);
  if (received) return result_from_url(*received);
  if (place->ended())
    log("stopped waiting for the signinwithapple:// callback: newer sign-ins wait for it");
  else
    log("timed out after " + detail::seconds_text(timeout) + "s waiting for the signinwithapple:// callback");
  return detail::failure("timed out");
}

json wait_for_reset_password_callback(double timeout) {
  detail::CallbackSlot& slot = detail::reset_password_slot();
  const auto place = slot.waits.enter(slot.event, timeout);
  const std::optional<std::string> received = take_in_turn(slot, *place, deadline_after(timeout), false);
  return received ? result_from_url(*received) : detail::failure("timed out");
}

json open_tesla_signin(const std::string& url) {
  detail::CallbackSlot& slot = detail::tesla_slot();
  std::int64_t generation;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    generation = ++detail::tesla_generation();
    slot.url.reset();
    slot.event.clear();
  }
  log("opening system browser for Tesla linking " + text::quoted(url));
  bool opened;
  try {
    opened = detail::open_in_browser(url);
  } catch (const std::exception& e) {
    log("could not open the system browser: " + repr(e));
    return detail::failure("could not open browser");
  }
  if (!opened) return detail::failure("could not open browser");
  json out = json::object();
  out["ok"] = true;
  out["generation"] = generation;
  return out;
}

json wait_for_tesla_callback(double timeout, std::optional<std::int64_t> generation) {
  detail::CallbackSlot& slot = detail::tesla_slot();
  auto superseded = [&] { return generation && *generation != detail::tesla_generation().load(); };
  const Clock::time_point deadline = deadline_after(timeout);
  const auto place = slot.waits.enter(slot.event, timeout);
  for (;;) {
    std::optional<std::string> received;
    {
      std::lock_guard<std::mutex> lock(slot.lock);
      // Decided under the lock: a return that arrived after a newer attempt started is that attempt's.
      if (superseded()) return detail::failure("superseded");
      received = take_locked(slot, *place, false);
    }
    if (received) return result_from_url(*received);
    const double remaining = seconds_until(deadline);
    if (place->wait_turn(std::max(0.0, std::min(TESLA_POLL_SECONDS, remaining)), news_of(slot))) continue;
    if (remaining <= 0 || place->ended()) return detail::failure("timed out");
  }
}

}  // namespace core::oauth_bridge
