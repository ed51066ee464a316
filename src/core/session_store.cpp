#include "core/session_store.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace core::session_store {

namespace {

using platform::vault::Store;

constexpr std::size_t MAX_TEXT_CHARS = CHUNK_CHARS * MAX_CHUNKS;

// A session whose text would need more chunk entries than a read accepts.
class SessionTooLong : public ValueError {
 public:
  explicit SessionTooLong(std::size_t chars)
      : ValueError("session of " + std::to_string(chars) + " characters, at most " +
                   std::to_string(MAX_TEXT_CHARS)) {}
};

// Lines carry an error's kind and the vault's own message, never any part of a session.
void log(const std::string& msg) { diag::write_tagged("session_store", msg); }

std::string failure(const std::exception& e) { return kind_of(e) + " " + e.what(); }

// The JSON object that `raw` holds, or nullopt (not JSON, nested too deep, or not an object).
std::optional<json> decode(const std::string& raw) {
  try {
    json value = json_text::parse(raw);
    if (value.is_object()) return std::optional<json>(std::move(value));
  } catch (const std::exception&) {
    // Not a session: as if none.
  }
  return std::nullopt;
}

// nullopt for no object or a whole session; the header's count for a chunk header, 0 when the
// count is not a whole number from 1 to MAX_CHUNKS (booleans are no count).
std::optional<std::size_t> chunk_count(const std::optional<json>& stored) {
  if (!stored || stored->size() != 1 || !stored->contains("chunks")) return std::nullopt;
  const json& n = (*stored)["chunks"];
  if (n.is_number_unsigned() && n.get<std::uint64_t>() >= 1 && n.get<std::uint64_t>() <= MAX_CHUNKS)
    return n.get<std::size_t>();
  if (n.is_number_integer() && n.get<std::int64_t>() >= 1 && n.get<std::int64_t>() <= std::int64_t{MAX_CHUNKS})
    return static_cast<std::size_t>(n.get<std::int64_t>());
  return 0;
}

std::string legacy_path() { return fsutil::join(paths::data_dir(), LEGACY_FILE_NAME); }

// unlink never follows a link: a link in the file's place goes, its target stays.
void delete_legacy(const std::string& path) { ::unlink(path.c_str()); }

// Whether the legacy file is there, through a link to an existing file too. Throws OSError for a
// failure other than a missing file.
bool legacy_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw OSError::from_errno(errno, "cannot examine " + path);
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<platform::vault::Vault> vault, std::string service)
    : vault_(std::move(vault)), service_(std::move(service)) {}

std::string SessionStore::chunk_service(std::size_t i) const { return service_ + "." + std::to_string(i); }

std::shared_ptr<Store> SessionStore::secure_store() {
  if (!vault_) return nullptr;
  try {
    std::shared_ptr<Store> store = vault_->configured_store();
    if (!store) return nullptr;
    std::vector<std::shared_ptr<Store>> candidates =
        store->kind() == platform::vault::StoreKind::chain ? store->members() : std::vector{store};
    for (auto& candidate : candidates)
      if (candidate && platform::vault::is_native(candidate->kind())) return candidate;
    return nullptr;
  } catch (const std::exception& e) {
    log("no secure keyring backend: " + kind_of(e));
    return nullptr;
  }
}

json SessionStore::read(Store& store, const std::string& raw) {
  std::optional<json> stored = decode(raw);
  std::optional<std::size_t> count = chunk_count(stored);
  if (!count) return stored ? std::move(*stored) : json(nullptr);
  if (*count == 0) return nullptr;
  std::string text;
  for (std::size_t i = 0; i < *count; ++i) {
    std::optional<std::string> chunk = store.get(chunk_service(i), ACCOUNT);
    if (!chunk) return nullptr;
    text += *chunk;
  }
  std::optional<json> session = decode(text);
  return session ? std::move(*session) : json(nullptr);
}

void SessionStore::write(Store& store, const json& session) {
  const std::string text = json_text::dump(session);
  if (text.size() > MAX_TEXT_CHARS) throw SessionTooLong(text.size());
  std::size_t chunks = 0;
  if (text.size() <= CHUNK_CHARS) {
    store.set(service_, ACCOUNT, text);
  } else {
    chunks = (text.size() + CHUNK_CHARS - 1) / CHUNK_CHARS;
    std::size_t written = 0;
    try {
      for (; written < chunks; ++written)
        store.set(chunk_service(written), ACCOUNT, text.substr(written * CHUNK_CHARS, CHUNK_CHARS));
      store.set(service_, ACCOUNT, json_text::dump(json{{"chunks", chunks}}));
    } catch (...) {
      // Chunks of two sessions under one header would read back as a mix of both, and written
      // chunks of this one would outlive it: once anything was overwritten, nothing stays.
      if (written > 0) {
        try {
          store.remove(service_, ACCOUNT);
        } catch (const std::exception&) {
        }
        remove_chunks(store, 0);
      }
      throw;
    }
  }
  remove_chunks(store, chunks);
}

void SessionStore::remove_chunks(Store& store, std::size_t first) {
  auto remove = [&](std::size_t i) {
    try {
      store.remove(chunk_service(i), ACCOUNT);
    } catch (const std::exception&) {
      // A missing entry is reported as an error too; the next one is still removed.
    }
  };
  for (std::size_t i = first; i < MAX_CHUNKS; ++i) remove(i);
  // Past the most a session of ours has: entries a longer session of another writer left, as long
  // as there are any.
  for (std::size_t i = std::max(first, MAX_CHUNKS);; ++i) {
    try {
      if (!store.get(chunk_service(i), ACCOUNT)) break;
    } catch (const std::exception&) {
      break;
    }
    remove(i);
  }
}

json SessionStore::load_session() {
  std::lock_guard lock(mu_);
  std::shared_ptr<Store> store = secure_store();
  const std::string legacy = legacy_path();
  if (!store) {
    log("load: no secure backend");
    delete_legacy(legacy);
    return nullptr;
  }
  std::optional<std::string> raw;
  try {
    raw = store->get(service_, ACCOUNT);
  } catch (const std::exception& e) {
    // A locked keyring may hold a session or not: a legacy session stays for a start that can
    // read the vault, so it is never lost without having been moved there.
    log("load: keychain read failed: " + failure(e));
    return nullptr;
  }
  if (raw) {
    delete_legacy(legacy);  // unread: the vault's session is the one
    try {
      return read(*store, *raw);
    } catch (const std::exception& e) {
      log("load: keychain read failed: " + failure(e));
      return nullptr;
    }
  }
  if (!legacy_exists(legacy)) return nullptr;

  // Migration, once: whatever comes of it, the file goes.
  json result = nullptr;
  try {
    std::optional<json> session = decode(fsutil::read_regular_file(legacy, MAX_LEGACY_BYTES));
    if (session) {
      write(*store, *session);
      result = std::move(*session);
    }
  } catch (const std::exception&) {
    // A link (never read), an unreadable file or a vault that would not take it: no session.
  }
  delete_legacy(legacy);
  return result;
}

void SessionStore::save_session(const json& session) {
  std::lock_guard lock(mu_);
  try {
    std::shared_ptr<Store> store = secure_store();
    if (!store)
      log("save: no secure backend \xE2\x80\x94 session NOT persisted");
    else
      write(*store, session);
  } catch (const SessionTooLong& e) {
    log(std::string("save: ") + e.what() + " \xE2\x80\x94 session NOT persisted, the stored one kept");
  } catch (const std::exception& e) {
    log("save: keychain write failed: " + failure(e));
  }
  delete_legacy(legacy_path());
}

void SessionStore::clear_session() {
  std::lock_guard lock(mu_);
  try {
    if (std::shared_ptr<Store> store = secure_store()) {
      try {
        store->remove(service_, ACCOUNT);
      } catch (const std::exception&) {
      }
      remove_chunks(*store, 0);
    }
  } catch (const std::exception&) {
  }
  delete_legacy(legacy_path());
}

}  // namespace core::session_store
