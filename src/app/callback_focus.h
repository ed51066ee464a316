// Bringing the main window forward when a sign-in callback lands: the router of core/oauth_bridge
// knows no toolkit, so start-up hands it the toolkit's first window here.
#pragma once

#include "platform/toolkit/toolkit.h"

namespace app {

// From now on a routed callback restores and shows the toolkit's first open window (the main
// window, or the progress window while an update runs). `toolkit` must outlive the process's
// routing; both steps are queued to the event loop's thread by the toolkit. Main thread.
void focus_windows_of(platform::toolkit::Toolkit& toolkit);

}  // namespace app
