#include "app/api_factory.h"

namespace app {
namespace {

// Stands in until the bridge object's real methods are built: the page sees no methods yet.
class EmptyApi : public core::BridgeObject {
 public:
  std::vector<std::string> method_names() const override { return {}; }
  core::json call(const std::string& name, const core::json&) override {
    throw core::BridgeCallError("unknown method '" + name + "'");
  }
};

}  // namespace

std::unique_ptr<core::BridgeObject> make_api() { return std::make_unique<EmptyApi>(); }

}  // namespace app
