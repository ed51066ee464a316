// Where the start-up sequence gets the one bridge object the page talks to.
#pragma once

#include <memory>

#include "core/bridge.h"
#include "platform/toolkit/toolkit.h"
#include "platform/vault/vault.h"

namespace app {

// The one bridge object of the process; its network-log window opens on `toolkit`, which must
// outlive it, and it keeps the page's session in `vault` (none: never kept). Throws what its
// construction throws.
std::unique_ptr<core::BridgeObject> make_api(platform::toolkit::Toolkit& toolkit,
                                             std::shared_ptr<platform::vault::Vault> vault);

}  // namespace app
