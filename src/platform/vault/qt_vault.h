// The vault on qtkeychain: the macOS keychain, the Windows Credential Manager, or here the Secret
// Service (through libsecret) or KWallet, whichever qtkeychain picks; never its plaintext fallback.
// qtkeychain's jobs are Qt objects that finish through an event loop, so they run on a thread of
// this vault's own with a Qt event loop: a caller on any thread gets a synchronous answer and
// nothing waits on the GUI thread.
#pragma once

#include <chrono>
#include <memory>

#include "platform/vault/vault.h"

namespace platform::vault {

class QtVault : public Vault {
 public:
  // Starts the vault's thread. A Qt application object (QCoreApplication or more) must exist.
  // `job_timeout` bounds one job, a user's unlock prompt included; a job past it throws
  // VaultError "Timeout".
  explicit QtVault(std::chrono::milliseconds job_timeout = std::chrono::minutes(2));
  ~QtVault() override;  // ends the thread; jobs still running are abandoned
  QtVault(const QtVault&) = delete;
  QtVault& operator=(const QtVault&) = delete;

  // The one qtkeychain store; never null, never throws.
  std::shared_ptr<Store> configured_store() override;

  struct Impl;  // the thread and its jobs, shared with the stores handed out

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::vault
