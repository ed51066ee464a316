// Where the start-up sequence gets the one bridge object the page talks to.
#pragma once

#include <memory>

#include "core/bridge.h"
#include "platform/toolkit/toolkit.h"

namespace app {

// The one bridge object of the process; its network-log window opens on `toolkit`, which must
// outlive it. Throws what its construction throws.
std::unique_ptr<core::BridgeObject> make_api(platform::toolkit::Toolkit& toolkit);

}  // namespace app
