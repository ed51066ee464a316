// The operating system's credential vault, as the session store keeps the page's login session in
// it: text values under a service and an account name. An interface so the core reaches the vault
// without Qt and tests can put an in-memory store in its place; the program's own vault is
// qtkeychain on a thread of its own (qt_vault.cpp), chosen at start-up by system_vault().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace platform::vault {

// What sort of store holds the values. Only the native kinds may hold a secret (is_native).
enum class StoreKind {
  macos_keychain,
  windows_credential_manager,
  secret_service,            // the freedesktop Secret Service, spoken to over D-Bus directly
  secret_service_libsecret,  // the same service reached through libsecret
  kwallet,
  chain,      // a list of member stores tried in order
  plaintext,  // a file or settings store: never admitted
  other,
};

// True for the five native kinds; false for a chain (its members count instead) and the rest.
bool is_native(StoreKind kind);

// A vault failure. Carries the store's own name for the kind of failure ("AccessDenied",
// "NoBackendAvailable", ...), which is what a log line shows of it, and the store's message.
class VaultError : public core::Error {
 public:
  VaultError(std::string kind, const std::string& message) : core::Error(message), kind_(std::move(kind)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

// One store. Every operation blocks its caller until the store has answered and may be called
// from any thread; each failure throws VaultError (std::bad_alloc aside).
class Store {
 public:
  virtual ~Store() = default;
  virtual StoreKind kind() const = 0;
  // A chain's member stores in the order it tries them; empty for any other store.
  virtual std::vector<std::shared_ptr<Store>> members() const { return {}; }

  // Creates or replaces the text stored under (service, account).
  virtual void set(const std::string& service, const std::string& account, const std::string& text) = 0;
  // The stored text; nullopt when there is no such entry. An entry the store holds but will not
  // give (a locked keyring) throws VaultError, never reads as missing.
  virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
  // Removes the entry. A missing entry throws VaultError too.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

class Vault {
 public:
  virtual ~Vault() = default;
  // The store the vault uses by default: one store or a chain; null when the system offers none.
  // Throws VaultError when the vault layer cannot say.
  virtual std::shared_ptr<Store> configured_store() = 0;
};

// The program's vault, made once. The Qt window layer gives qtkeychain (the macOS keychain, the
// Windows Credential Manager, the Secret Service or KWallet, never a plaintext fallback); call it
// once the toolkit's application object exists. A build without Qt gives a vault with no store.
std::shared_ptr<Vault> system_vault();

}  // namespace platform::vault
