// The vault of a build without Qt: the system offers no store, so a session is never persisted.
#include "platform/vault/vault.h"

namespace platform::vault {

namespace {

class NoVault : public Vault {
 public:
  std::shared_ptr<Store> configured_store() override { return nullptr; }
};

}  // namespace

std::shared_ptr<Vault> system_vault() {
  static const std::shared_ptr<Vault> vault = std::make_shared<NoVault>();
  return vault;
}

}  // namespace platform::vault
