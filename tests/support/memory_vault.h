// An in-memory credential vault for tests of what sits above the vault interface: stores of any
// kind (chains too), every call recorded, and failures on demand. Test binaries only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vault/vault.h"

namespace testutil {

class MemoryStore : public platform::vault::Store {
 public:
  explicit MemoryStore(platform::vault::StoreKind kind = platform::vault::StoreKind::secret_service,
                       std::vector<std::shared_ptr<Store>> members = {})
      : kind_(kind), members_(std::move(members)) {}

  platform::vault::StoreKind kind() const override { return kind_; }
  std::vector<std::shared_ptr<Store>> members() const override { return members_; }

  // Called before every operation with ("get" | "set" | "remove", service); it may throw.
  std::function<void(const std::string& op, const std::string& service)> before;

  void set(const std::string& service, const std::string& account, const std::string& text) override {
    enter("set", service);
    std::lock_guard lock(mu_);
    entries_[{service, account}] = text;
  }
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    enter("get", service);
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::string& service, const std::string& account) override {
    enter("remove", service);
    std::lock_guard lock(mu_);
    if (entries_.erase({service, account}) == 0)
      throw platform::vault::VaultError("EntryNotFound", "The specified item could not be found in the keychain.");
  }

  // What the store holds, by service (account "session" only).
  std::map<std::string, std::string> entries() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [key, text] : entries_)
      if (key.second == "session") out[key.first] = text;
    return out;
  }
  // "op service" of every call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void enter(const char* op, const std::string& service) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(op) + " " + service);
    }
    if (before) before(op, service);
  }

  platform::vault::StoreKind kind_;
  std::vector<std::shared_ptr<Store>> members_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> calls_;
};

class MemoryVault : public platform::vault::Vault {
 public:
  explicit MemoryVault(std::shared_ptr<platform::vault::Store> store) : store_(std::move(store)) {}
  // When set, configured_store() throws it.
  std::optional<platform::vault::VaultError> failure;
  std::shared_ptr<platform::vault::Store> configured_store() override {
    if (failure) throw *failure;
    return store_;
  }

 private:
  std::shared_ptr<platform::vault::Store> store_;
};

}  // namespace testutil
