// The sign-ins whose answers come back as custom-scheme URLs: Apple, the password-reset link and
// Tesla account linking. Each runs on the calling bridge thread and blocks only that thread.
#include <algorithm>
#include <chrono>
#include <cmath>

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

std::mutex g_browser_mu;
std::shared_ptr<platform::browser::Browser> g_browser;

std::shared_ptr<platform::browser::Browser> browser() {
  std::lock_guard<std::mutex> lock(g_browser_mu);
  return g_browser ? g_browser : platform::browser::system_browser();
}

// Takes the slot's URL and empties the slot, event included, in one step under its lock.
std::string take(detail::CallbackSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.lock);
  std::string url = slot.url.value_or("");
  slot.url.reset();
  slot.event.clear();
  return url;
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
  {
    // A return delivered before this sign-in is forgotten; URL and event go together.
    std::lock_guard<std::mutex> lock(slot.lock);
    slot.url.reset();
    slot.event.clear();
  }
  log("opening system browser for " + text::quoted(url));
  if (!detail::open_in_browser(url)) detail::warn_not_launched();
  const auto place = slot.waits.enter(slot.event, timeout);
  if (!place->wait(timeout)) {
    if (place->ended())
      log("stopped waiting for the signinwithapple:// callback: newer sign-ins wait for it");
    else
      log("timed out after " + detail::seconds_text(timeout) + "s waiting for the signinwithapple:// callback");
    return detail::failure("timed out");
  }
  std::string received;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    received = slot.url.value_or("");
  }
  return result_from_url(received);
}

json wait_for_reset_password_callback(double timeout) {
  detail::CallbackSlot& slot = detail::reset_password_slot();
  const auto place = slot.waits.enter(slot.event, timeout);
  if (!place->wait(timeout)) return detail::failure("timed out");
  return result_from_url(take(slot));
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
  using Clock = std::chrono::steady_clock;
  const double budget = std::isnan(timeout) ? 0 : std::min(timeout, 1e9);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(budget, 0.0)));
  const auto place = slot.waits.enter(slot.event, budget);
  for (;;) {
    if (superseded()) return detail::failure("superseded");
    double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (place->wait(std::max(0.0, std::min(TESLA_POLL_SECONDS, remaining)))) break;
    if (remaining <= 0 || place->ended()) return detail::failure("timed out");
  }
  std::string received;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    // Decided under the lock: a return that arrived after a newer attempt started is that attempt's.
    if (superseded()) return detail::failure("superseded");
    received = slot.url.value_or("");
    slot.url.reset();
    slot.event.clear();
  }
  return result_from_url(received);
}

}  // namespace core::oauth_bridge
