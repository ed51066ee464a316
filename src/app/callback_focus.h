// Where the toolkit and the callback router of core/oauth_bridge meet: the router knows no toolkit,
// so start-up hands it the toolkit's first window to bring forward when a sign-in callback lands,
// and hands the router the URLs that the system gives the toolkit as events.
#pragma once

#include "platform/toolkit/toolkit.h"

namespace app {

// From now on a routed callback restores and shows the toolkit's first open window (the main
// window, or the progress window while an update runs). `toolkit` must outlive the process's
// routing; both steps are queued to the event loop's thread by the toolkit. Main thread.
void focus_windows_of(platform::toolkit::Toolkit& toolkit);

// From now on every URL the system hands the running program as an event (macOS: a registered
// custom-scheme URL, through the toolkit's event loop) goes to the router as a get-URL event's
// would: an empty one is dropped, an error becomes a "URL scheme handler error: " line. Main thread.
void route_url_events_of(platform::toolkit::Toolkit& toolkit);

}  // namespace app
