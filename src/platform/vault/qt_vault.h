// The vault on qtkeychain: the macOS keychain, the Windows Credential Manager, or here the Secret
// Service (through libsecret) or KWallet, whichever qtkeychain picks; never its plaintext fallback.
// Where qtkeychain's answers run together (no bus and a failing store; a locked entry and a missing
// one) the vault asks the session bus and the Secret Service itself.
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

  // The one qtkeychain store; null when the system has no store for it to reach (on Linux: no
  // session bus, or no Secret Service or KWallet on it or startable by it). Throws VaultError when
  // the bus does not answer.
  std::shared_ptr<Store> configured_store() override;

  struct Impl;  // the thread and its jobs, shared with the stores handed out

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::vault
