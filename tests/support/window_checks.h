// Checks for the programs that drive real windows: one event loop per process rules out a test
// framework's runner, so a scenario counts its own failures and waits on the page by polling it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/toolkit/toolkit.h"

namespace testutil {

// Failed CHECKs so far in this process.
extern std::atomic<int> g_check_failures;

// Polls `ok` every 20 ms until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `expr` (a Promise or a value) in the page and waits for how it settled:
// {ok: true, v} or {ok: false, e: message, error: whether it rejected with an Error}.
platform::toolkit::json settle(platform::toolkit::Window& w, const std::string& expr);

}  // namespace testutil

#define CHECK(cond, what)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "FAILED %s:%d: %s -- %s\n", __FILE__, __LINE__, #cond,         \
                   std::string(what).c_str());                                            \
      ++testutil::g_check_failures;                                                       \
    }                                                                                     \
  } while (0)
