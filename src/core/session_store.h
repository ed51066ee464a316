// The page's login session between runs, kept only in the operating system's credential vault (the
// bridge's get_session, save_session and clear_session come here). No failure of the vault reaches
// the page: it is logged, a load then gives no session and a save or clear just returns. Never a
// plaintext fallback; a legacy session.json in the data folder is migrated once and removed (kept
// only while the vault cannot be read, a locked keyring, so it is never lost unmoved).
//
// Vault entries, all under the account "session": the main entry (service SERVICE) holds the
// session text when it has at most CHUNK_CHARS characters, else the header {"chunks": n}; chunk
// entry i (service SERVICE + "." + i) holds characters [i*1000, (i+1)*1000) of the text. The session
// text is the session as one line of ASCII JSON, ", " and ": " as separators, keys in page order.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vault/vault.h"

namespace core::session_store {

using json = nlohmann::ordered_json;

inline constexpr const char* SERVICE = "com.pellam.desktop";
inline constexpr const char* ACCOUNT = "session";
inline constexpr std::size_t CHUNK_CHARS = 1000;
inline constexpr std::size_t MAX_CHUNKS = 32;  // the most a read accepts, so the most a save writes
inline constexpr const char* LEGACY_FILE_NAME = "session.json";
// A legacy file larger than this is not read (it could never hold a session the vault takes).
inline constexpr std::size_t MAX_LEGACY_BYTES = 1024 * 1024;

class SessionStore {
 public:
  // `vault` null means the system offers no vault. `service` names the main entry (tests give
  // each case its own).
  explicit SessionStore(std::shared_ptr<platform::vault::Vault> vault, std::string service = SERVICE);

  // The stored session, or null when there is none or the vault fails. Migrates the legacy file
  // when the vault holds no session. Throws only when the data folder cannot be worked out.
  json load_session();
  // Stores `session` as received. A session whose text exceeds MAX_CHUNKS entries is refused and
  // logged; the stored one stays. Leaves no chunk entry of an earlier session behind. Never throws
  // for a vault failure.
  void save_session(const json& session);
  // Removes the main entry and every chunk entry a session of ours can have. Never throws for a
  // vault failure.
  void clear_session();

 private:
  std::shared_ptr<platform::vault::Store> secure_store();
  json read(platform::vault::Store& store, const std::string& raw);
  void write(platform::vault::Store& store, const json& session);
  void remove_chunks(platform::vault::Store& store, std::size_t first);
  std::string chunk_service(std::size_t i) const;

  std::shared_ptr<platform::vault::Vault> vault_;
  std::string service_;
  // Each operation runs whole under this lock: overlapping bridge calls never read or leave a mix
  // of two sessions' entries.
  std::mutex mu_;
};

}  // namespace core::session_store
