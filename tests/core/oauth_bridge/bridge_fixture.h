// What the sign-in tests share: a fresh home (so a fresh diagnostic log and relay files), empty
// slots, no window, and a browser that records what it is asked to open and can play the user.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "platform/browser/browser.h"
#include "support/test_util.h"

namespace core::oauth_bridge {

// The browser as the sign-ins hand it their URLs: it records each URL it is started with and can
// play the user there.
class RecordingBrowser : public platform::browser::Browser {
 public:
  bool open(const std::string& url) override {
    std::function<bool(const std::string&)> act;
    {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(url);
      act = on_open;
    }
    return act ? act(url) : true;
  }
  // The URLs the browser was started with, as they would stand on its command line.
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  // What the browser does when asked; its answer is open()'s. Set before the flow starts.
  std::function<bool(const std::string&)> on_open;

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_for_tests();
    set_browser(browser_);
    set_focus_source(nullptr);
  }
  void TearDown() override {
    stop_callback_relay();
    set_focus_source(nullptr);
    set_browser(nullptr);
    detail::reset_for_tests();
  }
  // The diagnostic log so far ("" before its first line).
  std::string log_text() {
    std::string path = core::diag::log_path();
    return testutil::exists(path) ? testutil::read_file(path) : "";
  }
  // The slot's URL, or "(none)".
  static std::string slot_url(detail::CallbackSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.lock);
    return slot.url.value_or("(none)");
  }

  testutil::ScopedHome home_;
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
};

}  // namespace core::oauth_bridge
