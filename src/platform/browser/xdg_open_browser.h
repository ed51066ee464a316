// The default browser on Linux desktops: `xdg-open URL`, found on PATH and started from an argument
// vector (never through a shell), in a session of its own so it outlives nothing of ours by accident.
#pragma once

#include <chrono>

#include "platform/browser/browser.h"

namespace platform::browser {

class XdgOpenBrowser : public Browser {
 public:
  // `grace`: how long open() waits for xdg-open to finish. Most desktops hand the URL over and
  // xdg-open ends at once; on a bare one it may run the browser itself and stay, which counts as
  // launched once the grace has passed.
  explicit XdgOpenBrowser(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) : grace_(grace) {}

  // False for a URL that is not http:, https: or a forward page of ours (is_forward_page_url), when
  // xdg-open is missing or ends with a failure status (or by a signal) within the grace. Throws std::system_error when it cannot be started
  // for another reason.
  bool open(const std::string& url) override;

 private:
  std::chrono::milliseconds grace_;
};

}  // namespace platform::browser
