// Where the start-up sequence gets the one bridge object the page talks to.
#pragma once

#include <memory>

#include "core/bridge.h"

namespace app {

// The one bridge object of the process. Throws what its construction throws.
std::unique_ptr<core::BridgeObject> make_api();

}  // namespace app
