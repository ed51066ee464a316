#include "app/api_factory.h"

#include "core/api.h"

namespace app {

std::unique_ptr<core::BridgeObject> make_api() { return std::make_unique<core::Api>(); }

}  // namespace app
