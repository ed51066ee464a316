// The Qt WebEngine toolkit's extras for tests and benchmarks that need the widget behind a window
// (a screenshot, a direct look at its state). The program itself uses only toolkit.h.
#pragma once

#include <memory>

#include "platform/toolkit/toolkit.h"

class QWidget;

namespace platform::toolkit::qt {

// The top-level widget that shows `window`, or nullptr once it is gone. Event loop thread only.
QWidget* widget_of(Window& window);

}  // namespace platform::toolkit::qt
