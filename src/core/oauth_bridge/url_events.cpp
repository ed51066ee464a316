// macOS hands a registered custom-scheme URL to the running program as a get-URL event. The
// registration and the run loop live in src/platform/macos/url_events.mm; what they call, the
// handler's body and the stray-event wait of a second process, is plain C++ here and tested with
// an injected run loop.
#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/errors.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/text.h"

namespace core::oauth_bridge {
namespace {

constexpr double RUN_LOOP_PASS_SECONDS = 0.1;

void forward_caught(detail::CallbackSlot& slot, const char* prefix) {
  if (!slot.event.is_set()) return;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    url = slot.url.value_or("");
  }
  if (url.empty()) return;
  log(prefix + text::quoted(url));
  forward_callback_url(url);
}

bool any_slot_filled() {
  return detail::apple_slot().event.is_set() || detail::reset_password_slot().event.is_set() ||
         detail::tesla_slot().event.is_set();
}

}  // namespace

void handle_get_url_event(const std::function<std::optional<std::string>()>& read_url) {
  try {
    std::optional<std::string> url = read_url();
    if (url && !url->empty()) dispatch_callback_url(*url);
  } catch (const std::exception& e) {
    log("URL scheme handler error: " + repr(e));
  }
}

void wait_for_stray_callback_and_forward(double timeout, const StrayEventLoop& loop) {
  loop.prepare();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::fmin(std::fmax(timeout, 0.0), 1e9)));
  while (!any_slot_filled() && Clock::now() <= deadline) loop.run_once(RUN_LOOP_PASS_SECONDS);
  forward_caught(detail::apple_slot(), "second instance caught a stray Apple callback, forwarding: ");
  forward_caught(detail::reset_password_slot(), "second instance caught a stray reset-password callback, forwarding: ");
  forward_caught(detail::tesla_slot(), "second instance caught a stray Tesla callback, forwarding: ");
}

#ifndef __APPLE__
// Only macOS delivers URLs as events; elsewhere a second process gets the URL on its command line.
void register_url_scheme_handler() { throw OSError(ENOSYS, "get-URL events exist on macOS only"); }

void wait_briefly_for_stray_callback_and_forward(double) {}
#endif

}  // namespace core::oauth_bridge
