/*
 * Hides core::Api behind the BridgeObject interface, lending it the toolkit and handing over the
 * vault pointer.
 */
#include "app/api_factory.h"

#include "core/api.h"

namespace app {

std::unique_ptr<core::BridgeObject> make_api(platform::toolkit::Toolkit& toolkit,
                                             std::shared_ptr<platform::vault::Vault> vault) {
  return std::make_unique<core::Api>(&toolkit, std::move(vault));
}

}  // namespace app
