// The user's default web browser, as the sign-in and wallet flows open it: the provider's pages must
// load in the real browser (where the user is signed in and the wallet extension lives), never in
// the program's own window. An interface so tests and other systems can put their own in its place.
#pragma once

#include <memory>
#include <string>

namespace platform::browser {

class Browser {
 public:
  virtual ~Browser() = default;
  // Asks the system to open `url` itself in the default browser, as desktops and confined browsers
  // expect. True when a browser was launched, false when none could be (no opener, the opener
  // failed, a URL that is neither https: nor the program's own page on http://127.0.0.1:<port>/).
  // Throws std::system_error when the opener cannot be started for another reason. Any thread.
  virtual bool open(const std::string& url) = 0;
};

// The system's own browser opener (xdg-open on Linux). Made once; shared. Any thread.
std::shared_ptr<Browser> system_browser();

}  // namespace platform::browser
