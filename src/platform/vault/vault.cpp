/*
 * Sorts store kinds by a closed list, so a kind added to StoreKind counts as not native until
 * named here.
 */
#include "platform/vault/vault.h"

namespace platform::vault {

bool is_native(StoreKind kind) {
  switch (kind) {
    case StoreKind::macos_keychain:
    case StoreKind::windows_credential_manager:
    case StoreKind::secret_service:
    case StoreKind::secret_service_libsecret:
    case StoreKind::kwallet:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::vault
