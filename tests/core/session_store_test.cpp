// The session store above the vault interface, on in-memory stores: which stores it admits, what a
// failing vault leaves behind and logs, and overlapping calls. The entry layout itself is tested
// against the real Secret Service (tests/platform/session_vault_test.cpp).
#include "core/session_store.h"

#include <atomic>
#include <sys/stat.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/memory_vault.h"
#include "support/test_util.h"

namespace {

using core::session_store::json;
using core::session_store::SessionStore;
using platform::vault::StoreKind;
using platform::vault::VaultError;
using testutil::MemoryStore;
using testutil::MemoryVault;

// A session whose text needs `chunks` entries; every chunk carries `marker` so a log line that
// showed any part of it would be caught.
json session_of(int chunks, const std::string& marker = "refresh-SECRET") {
  // The padding is 100 short of the full thousands to leave room for the field names and the
  // marker: with the default marker, two chunks make 1900 + 43 = 1943 characters. In the vault
  // that is two chunk entries and the main one, three in all.
  json s = json::object();
  s["refresh_token"] = marker;
  s["pad"] = std::string(static_cast<std::size_t>(chunks) * 1000 - 100, 'p');
  return s;
}

std::string log_text() {
  return testutil::exists(core::paths::diag_log_path()) ? testutil::read_file(core::paths::diag_log_path()) : "";
}

std::string legacy_path() { return core::paths::data_dir() + "/session.json"; }

// The folder is made first because a fresh home has none; if it is already there, mkdir fails and
// that is ignored.
void write_legacy(const json& session) {
  ::mkdir(core::paths::data_dir().c_str(), 0700);
  testutil::write_file(legacy_path(), session.dump());
}

TEST(SessionStore, KeepsTheSessionOnlyInANativeStore) {
  struct Case {
    const char* name;
    // Fills the list it is given with the stores it creates, so the test can look into each of
    // them after the SessionStore has used them.
    std::function<std::shared_ptr<MemoryVault>(std::vector<std::shared_ptr<MemoryStore>>&)> make;
    int holder;  // index of the store that must hold the session, -1 for none
    // nullptr means that nothing at all may be logged.
    const char* log;
  };
  auto single = [](StoreKind kind) {
    // `kind` is captured by value because the returned function outlives the call that made it.
    return [kind](std::vector<std::shared_ptr<MemoryStore>>& stores) {
      stores.push_back(std::make_shared<MemoryStore>(kind));
      return std::make_shared<MemoryVault>(stores[0]);
    };
  };
  auto chain = [](std::vector<StoreKind> kinds) {
    return [kinds](std::vector<std::shared_ptr<MemoryStore>>& stores) {
      std::vector<std::shared_ptr<platform::vault::Store>> members;
      for (StoreKind k : kinds) {
        // Just the members go into `stores`, not the chain around them, so `holder` is the
        // position within the chain. Both lists share the same objects, and what is saved through
        // the chain can be seen here.
        stores.push_back(std::make_shared<MemoryStore>(k));
        members.push_back(stores.back());
      }
      return std::make_shared<MemoryVault>(std::make_shared<MemoryStore>(StoreKind::chain, members));
    };
  };
  const Case cases[] = {
      {"macOS keychain", single(StoreKind::macos_keychain), 0, nullptr},
      {"Credential Manager", single(StoreKind::windows_credential_manager), 0, nullptr},
      {"Secret Service", single(StoreKind::secret_service), 0, nullptr},
      {"libsecret", single(StoreKind::secret_service_libsecret), 0, nullptr},
      {"KWallet", single(StoreKind::kwallet), 0, nullptr},
      {"plaintext store", single(StoreKind::plaintext), -1, "save: no secure backend \xE2\x80\x94 session NOT persisted"},
      {"chain: first native member", chain({StoreKind::plaintext, StoreKind::kwallet, StoreKind::secret_service}), 1,
       nullptr},
      {"chain without a native member", chain({StoreKind::plaintext, StoreKind::other}), -1,
       "save: no secure backend \xE2\x80\x94 session NOT persisted"},
      {"no store at all", [](auto&) { return std::make_shared<MemoryVault>(nullptr); }, -1,
       "save: no secure backend \xE2\x80\x94 session NOT persisted"},
      {"vault layer fails",
       [](auto&) {
         auto v = std::make_shared<MemoryVault>(std::make_shared<MemoryStore>());
         // The failure belongs to the vault and not to a store. `stores` stays empty in this case,
         // so the null load and the log lines are what it is judged by.
         v->failure = VaultError("NoBackendAvailable", "no keyring daemon");
         return v;
       },
       -1, "no secure keyring backend: NoBackendAvailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedHome home;
    std::vector<std::shared_ptr<MemoryStore>> stores;
    SessionStore sessions(c.make(stores));
    // Every store is checked afterwards, not just the holder: a chain with two native members must
    // write to the first of them alone and leave the second empty.
    sessions.save_session(session_of(2));
    for (std::size_t i = 0; i < stores.size(); ++i)
      EXPECT_EQ(stores[i]->entries().size(), static_cast<int>(i) == c.holder ? 3u : 0u) << "store " << i;
    // A session that could not be kept must load as null, and not from some copy in memory.
    EXPECT_EQ(sessions.load_session(), c.holder >= 0 ? session_of(2) : json(nullptr));
    if (c.log) {
      // The save and the load each report the missing backend, so two lines are looked for, the
      // second being the same in every such case.
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
      EXPECT_NE(log_text().find("  [session_store] load: no secure backend\n"), std::string::npos);
    } else {
      EXPECT_EQ(log_text(), "");
    }
  }
}

TEST(SessionStore, WithoutANativeStoreTheLegacyFileIsRemovedUnmigrated) {
  testutil::ScopedHome home;
  auto plain = std::make_shared<MemoryStore>(StoreKind::plaintext);
  SessionStore sessions(std::make_shared<MemoryVault>(plain));
  // Written after the SessionStore was made, so it is the load below that has to find and remove
  // the file.
  write_legacy(session_of(1));
  EXPECT_EQ(sessions.load_session(), nullptr);
  EXPECT_FALSE(testutil::exists(legacy_path()));
  // Not even a read may go to the plaintext store. The old session is given up and not moved from
  // one unprotected place to another.
  EXPECT_TRUE(plain->calls().empty());
}

// A session nested deeper than any text is read is no session wherever it is found: the legacy
// file goes unmigrated, and the vault's entry is left as it is.
TEST(SessionStore, ASessionNestedTooDeepIsNoSession) {
  // The text is valid JSON with a refresh token, so its depth is the one reason to refuse it.
  const std::string deep = R"({"refresh_token": "x", "deep": )" + testutil::nested_json(200000) + "}";
  for (const bool in_legacy_file : {true, false}) {
    SCOPED_TRACE(in_legacy_file ? "legacy file" : "vault entry");
    testutil::ScopedHome home;
    auto store = std::make_shared<MemoryStore>();
    SessionStore sessions(std::make_shared<MemoryVault>(store));
    // What the vault must hold at the end: nothing when the deep text came from the file, the
    // untouched entry when it was in the vault.
    std::map<std::string, std::string> stored;
    if (in_legacy_file) {
      ::mkdir(core::paths::data_dir().c_str(), 0700);
      testutil::write_file(legacy_path(), deep);
    } else {
      // Put straight into the main entry, since going through save_session would not test how such
      // an entry is read.
      store->set(core::session_store::SERVICE, "session", deep);
      stored[core::session_store::SERVICE] = deep;
    }
    EXPECT_EQ(sessions.load_session(), nullptr);
    EXPECT_FALSE(testutil::exists(legacy_path()));
    EXPECT_EQ(store->entries(), stored);
    // Such a text is treated as no session and not as a failure of the vault, so it leaves no log
    // line.
    EXPECT_EQ(log_text(), "");
  }
}

// Every way the vault can fail: the page's answer, what the vault holds afterwards, the log line,
// and never a piece of a session in the log.
TEST(SessionStore, AFailingVaultIsLoggedAndLeavesNoMixedSession) {
  struct Case {
    const char* name;
    const char* fail_op;
    const char* fail_service;  // suffix after the service name: "" main, ".1" chunk 1
    std::function<void(SessionStore&)> act;
    // For a failed read this is the old session, because an error while reading must not remove
    // anything.
    json expect_load;  // what a load answers once the vault works again
    const char* log;
  };
  const json old_session = session_of(4, "old-SECRET");
  // As long as the old one, so both use the same chunk entries and a save broken off halfway would
  // leave chunks of the two side by side.
  const json new_session = session_of(4, "new-SECRET");
  // Chunks are written in order and the main entry last. A refusal at .0 has changed nothing, so
  // the old session stays. A refusal at .2 comes when .0 and .1 are already new, and one at the
  // main entry when all four are, so there everything is removed. A session short enough for the
  // main entry alone overwrites no chunk, and its refusal leaves the old one whole.
  const Case cases[] = {
      {"main entry unreadable", "get", "", [](SessionStore& s) { EXPECT_EQ(s.load_session(), nullptr); },
       old_session, "load: keychain read failed: AccessDenied Cannot read a locked collection\n"},
      {"chunk unreadable", "get", ".2", [](SessionStore& s) { EXPECT_EQ(s.load_session(), nullptr); },
       old_session, "load: keychain read failed: AccessDenied Cannot read a locked collection\n"},
      {"first chunk refused: nothing overwritten", "set", ".0",
       [&](SessionStore& s) { s.save_session(new_session); }, old_session,
       "save: keychain write failed: AccessDenied Cannot read a locked collection\n"},
      {"third chunk refused: the mix is removed", "set", ".2",
       [&](SessionStore& s) { s.save_session(new_session); }, nullptr,
       "save: keychain write failed: AccessDenied Cannot read a locked collection\n"},
      {"header refused: the mix is removed", "set", "",
       [&](SessionStore& s) { s.save_session(new_session); }, nullptr,
       "save: keychain write failed: AccessDenied Cannot read a locked collection\n"},
      {"whole session refused: nothing overwritten", "set", "",
       [&](SessionStore& s) { s.save_session(json{{"refresh_token", "new-SECRET"}}); }, old_session,
       "save: keychain write failed: AccessDenied Cannot read a locked collection\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedHome home;
    auto store = std::make_shared<MemoryStore>();
    SessionStore sessions(std::make_shared<MemoryVault>(store));
    sessions.save_session(old_session);
    const std::string target = std::string(core::session_store::SERVICE) + c.fail_service;
    std::atomic<bool> failing = true;
    // Installed after the old session was saved, so that save succeeds. The hook runs before an
    // operation and throws for one operation on one entry, which leaves the others working, the
    // removal of a mix included.
    store->before = [&](const std::string& op, const std::string& service) {
      if (failing && op == c.fail_op && service == target)
        throw VaultError("AccessDenied", "Cannot read a locked collection");
    };
    c.act(sessions);
    // The vault works again from here on, so the load shows what is really stored and not the
    // failure once more.
    failing = false;
    EXPECT_EQ(sessions.load_session(), c.expect_load);
    if (c.expect_load.is_null()) {
      // A null load could also come from a missing main entry with chunks still lying around, so
      // the store itself must be empty.
      EXPECT_TRUE(store->entries().empty());
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("  [session_store] " + std::string(c.log)), std::string::npos) << log;
    // Both markers contain this word, so a leak of either session into the log is found.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  }
}

TEST(SessionStore, OverlappingCallsNeverSeeAMixOfTwoSessions) {
  testutil::ScopedHome home;
  auto store = std::make_shared<MemoryStore>();
  // Yielding before every store operation invites a thread switch between two entries of one
  // session, where an unguarded save or load would mix them.
  store->before = [](const std::string&, const std::string&) { std::this_thread::yield(); };
  SessionStore sessions(std::make_shared<MemoryVault>(store));
  // Different numbers of chunks, so a mix could show in the count of entries as well as in their
  // text.
  const json a = session_of(3, "a"), b = session_of(5, "b");
  // Saved before the threads start, so that a load that comes before any other save does not find
  // an empty vault and count as bad.
  sessions.save_session(a);
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t < 2) {
          // Threads 0 and 1 save, 2 and 3 load. At the same `i` the two savers write different
          // sessions: for i = 0, thread 0 writes b and thread 1 writes a.
          sessions.save_session((i + t) % 2 ? a : b);
        } else {
          json got = sessions.load_session();
          if (got != a && got != b) ++bad;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
