// Waiting on a real window's page from a test: the toolkit answers scripts, never events, so a
// test polls the page. Used by the window tests (tests/platform/*_test.cpp); plain C++, no Qt.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/toolkit/toolkit.h"

namespace testutil {

// Polls `ok` every 20 ms until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `expr` (a Promise or a value) in the page and waits for how it settled:
// {ok: true, v} or {ok: false, e: message, error: whether it rejected with an Error}.
platform::toolkit::json settle(platform::toolkit::Window& w, const std::string& expr);

// True once the test page (tests/fixtures/ui/dist) has run all its checks.
bool page_done(platform::toolkit::Window& w);

}  // namespace testutil
