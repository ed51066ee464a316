// The default browser on Linux desktops: `xdg-open URL`, found on PATH and started from an argument
// vector (never through a shell), in a session of its own so it outlives nothing of ours by accident.
// It is handed the address itself: desktops send a web address to their browser (the handler of its
// scheme), while a file would go to whatever opens its file type, and a confined browser (a snap)
// may not read a file in a hidden folder at all.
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

  // False for a URL that is neither https: (any letter case) nor a page of ours on
  // http://127.0.0.1:<port>/, and when xdg-open is missing or ends with a failure status (or by a
  // signal) within the grace. Throws std::system_error when it cannot be started for another reason.
  bool open(const std::string& url) override;

 private:
  std::chrono::milliseconds grace_;
};

}  // namespace platform::browser
