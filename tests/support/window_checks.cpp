/*
 * Polls a page by script until a result shows: settle() has the page park a promise's outcome in a
 * window variable, and wait_until() has it read again until it is no longer null or the time is
 * up.
 */
#include "support/window_checks.h"

#include <atomic>
#include <thread>

namespace testutil {

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

platform::toolkit::json settle(platform::toolkit::Window& w, const std::string& expr) {
  // A slot per call keeps a late answer from landing in another call's result.
  static std::atomic<int> seq{0};
  std::string slot = "window.__s" + std::to_string(++seq);
  w.evaluate_js(slot + " = null; Promise.resolve().then(() => " + expr + ").then(v => " + slot +
                " = {ok: true, v: v}, e => " + slot +
                " = {ok: false, e: String(e && e.message), error: e instanceof Error}); 0");
  platform::toolkit::json r;
  wait_until([&] {
    r = w.evaluate_js(slot);
    return !r.is_null();
  });
  // Still null when 30 seconds passed without an outcome.
  return r;
}

bool page_done(platform::toolkit::Window& w) {
  return w.evaluate_js("!!(window.korrinTest && window.korrinTest.done)") == true;
}

}  // namespace testutil
