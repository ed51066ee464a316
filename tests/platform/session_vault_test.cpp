// The session store on the program's own vault (qtkeychain on its thread) against a real Secret
// Service: gnome-keyring-daemon on a private session bus, started for each run of this program by
// tests/support/with_secret_service.sh. Entries are checked from outside with secret-tool.
// Suites: SessionVault (an unlocked keyring), SessionVaultLocked (a keyring locked by the test,
// a run of its own), SessionVaultNoStore (run twice without the daemon: with no session bus at
// all, and on a bus that offers no credential service).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/session_store.h"
#include "platform/vault/qt_vault.h"
#include "support/test_util.h"

namespace {

using core::session_store::json;
using core::session_store::SessionStore;

constexpr const char* ACCOUNT = "session";

std::shared_ptr<platform::vault::QtVault> vault() {
  static auto v = std::make_shared<platform::vault::QtVault>(std::chrono::seconds(30));
  return v;
}

// Each test keeps its entries under a service of its own.
std::string test_service() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("com.pellam.test.") + info->test_suite_name() + "." + info->name();
}

std::string chunk(const std::string& service, int i) { return service + "." + std::to_string(i); }

// The entry as secret-tool sees it; nullopt when there is none.
std::optional<std::string> lookup(const std::string& service) {
  testutil::RunResult r = testutil::run({"secret-tool", "lookup", "server", service, "user", ACCOUNT});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// Every entry of a session under `service` that secret-tool finds, by "" (the main entry) or the
// chunk index. One search lists every entry of the account; the vault labels each by its service.
std::map<std::string, std::string> entries(const std::string& service) {
  testutil::RunResult r = testutil::run({"secret-tool", "search", "--all", "user", ACCOUNT});
  std::map<std::string, std::string> out;
  std::string label;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("label = ", 0) == 0) label = line.substr(8);
    if (line.rfind("secret = ", 0) != 0) continue;
    if (label == service)
      out[""] = line.substr(9);
    else if (label.rfind(service + ".", 0) == 0)
      out[label.substr(service.size() + 1)] = line.substr(9);
  }
  return out;
}

// The session text {"t": "xxx..."} of exactly `chars` characters, and its session.
std::string text_of_length(std::size_t chars) { return "{\"t\": \"" + std::string(chars - 9, 'x') + "\"}"; }
json session_of_length(std::size_t chars) { return json::parse(text_of_length(chars)); }

void put(const std::string& service, const std::string& text) { vault()->configured_store()->set(service, ACCOUNT, text); }

std::string log_text() {
  const std::string path = core::paths::diag_log_path();
  return testutil::exists(path) ? testutil::read_file(path) : "";
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string legacy_path() { return core::paths::data_dir() + "/session.json"; }

void write_legacy(const std::string& text) {
  ::mkdir(core::paths::data_dir().c_str(), 0700);
  testutil::write_file(legacy_path(), text);
}

class SessionVault : public ::testing::Test {
 protected:
  testutil::ScopedHome home_;
  std::string service_ = test_service();
  SessionStore store_{vault(), service_};
};

// What a save leaves in the vault, seen from outside, and that a load gives the session back.
TEST_F(SessionVault, SessionsUpToThirtyTwoChunksAreStoredAndReadBack) {
  struct Case {
    std::size_t chars;
    std::vector<std::size_t> chunk_sizes;  // empty: the whole text in the main entry
  } cases[] = {
      {999, {}},
      {1000, {}},
      {1001, {1000, 1}},
      {2500, {1000, 1000, 500}},
      {32000, std::vector<std::size_t>(32, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    const json session = session_of_length(c.chars);
    store_.save_session(session);
    auto got = entries(service_);
    if (c.chunk_sizes.empty()) {
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(got[""], text_of_length(c.chars));
    } else {
      EXPECT_EQ(got[""], "{\"chunks\": " + std::to_string(c.chunk_sizes.size()) + "}");
      EXPECT_EQ(got.size(), c.chunk_sizes.size() + 1);
      std::string joined;
      for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
        EXPECT_EQ(got[std::to_string(i)].size(), c.chunk_sizes[i]) << "chunk " << i;
        joined += got[std::to_string(i)];
      }
      EXPECT_EQ(joined, text_of_length(c.chars));
    }
    EXPECT_EQ(store_.load_session(), session);
  }
}

TEST_F(SessionVault, ASessionTooLongToReadBackIsRefusedAndTheStoredOneKept) {
  const json kept = session_of_length(2500);
  store_.save_session(kept);
  store_.save_session(session_of_length(32001));
  EXPECT_EQ(store_.load_session(), kept);
  EXPECT_EQ(entries(service_).size(), 4u);
  EXPECT_NE(log_text().find("  [session_store] save: session of 32001 characters, at most 32000 \xE2\x80\x94 session NOT "
                            "persisted, the stored one kept\n"),
            std::string::npos)
      << log_text();
}

// Main entries that must read as no session, with chunk entries beside them that a wrong reading
// of the header (truncating 2.5, parsing "2", dropping the upper bound) would turn into one.
TEST_F(SessionVault, MalformedMainEntriesReadAsNoSession) {
  const std::string text = text_of_length(33000);
  auto put_chunks = [&](const std::string& whole, std::size_t n) {
    const std::size_t size = (whole.size() + n - 1) / n;
    for (std::size_t i = 0; i < n; ++i) put(chunk(service_, static_cast<int>(i)), whole.substr(i * size, size));
  };
  const std::string two = json{{"t", "two chunks"}}.dump();
  struct Case {
    const char* main;
    std::string chunks_text;
    std::size_t chunks;
  } cases[] = {
      {"{\"chunks\": 0}", two, 2},
      {"{\"chunks\": -1}", two, 2},
      {"{\"chunks\": 33}", text, 33},
      {"{\"chunks\": 2.5}", two, 2},
      {"{\"chunks\": \"2\"}", two, 2},
      {"{\"chunks\": true}", two, 1},
      {"not json", two, 2},
      {"[1, 2]", two, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    put_chunks(c.chunks_text, c.chunks);
    put(service_, c.main);
    EXPECT_EQ(store_.load_session(), nullptr);
    // clear removes what is there, whatever the main entry holds.
    store_.clear_session();
    EXPECT_EQ(entries(service_), (std::map<std::string, std::string>{}));
  }
  // A session object whose only key is "chunks" is taken for a header.
  store_.save_session(json{{"chunks", 1}});
  EXPECT_EQ(store_.load_session(), nullptr);
}

// A reachable, unlocked store without the entry: no session, and nothing worth a log line.
TEST_F(SessionVault, NoEntryReadsAsNoSessionWithoutALogLine) {
  EXPECT_EQ(store_.load_session(), nullptr);
  store_.clear_session();
  EXPECT_EQ(store_.load_session(), nullptr);
  EXPECT_EQ(log_text(), "");
}

TEST_F(SessionVault, AMissingChunkReadsAsNoSession) {
  store_.save_session(session_of_length(2500));
  vault()->configured_store()->remove(chunk(service_, 1), ACCOUNT);
  EXPECT_EQ(store_.load_session(), nullptr);
}

// A shorter session, and a clear, leave no chunk entry of a longer one behind.
TEST_F(SessionVault, NoChunkOfAnEarlierSessionOutlivesItsReplacementOrAClear) {
  const json shorter[] = {session_of_length(1500), session_of_length(100)};
  for (const json& next : shorter) {
    store_.save_session(session_of_length(5000));
    store_.save_session(next);
    EXPECT_EQ(entries(service_).size(), next.dump().size() > 1000 ? 3u : 1u);
    EXPECT_EQ(store_.load_session(), next);
  }
  store_.save_session(session_of_length(5000));
  store_.clear_session();
  EXPECT_EQ(entries(service_), (std::map<std::string, std::string>{}));
  EXPECT_EQ(store_.load_session(), nullptr);
}

TEST_F(SessionVault, ALegacyFileIsMigratedOnceAndRemoved) {
  const json legacy = session_of_length(2500);
  write_legacy(legacy.dump());
  EXPECT_EQ(store_.load_session(), legacy);
  EXPECT_FALSE(testutil::exists(legacy_path()));
  EXPECT_EQ(lookup(service_), "{\"chunks\": 3}");
  EXPECT_EQ(store_.load_session(), legacy);

  // With a session in the vault, a legacy file is removed unread.
  write_legacy(json{{"t", "older"}}.dump());
  EXPECT_EQ(store_.load_session(), legacy);
  EXPECT_FALSE(testutil::exists(legacy_path()));
}

TEST_F(SessionVault, LegacyFilesThatAreNoSessionAreRemovedUnmigrated) {
  testutil::TempDir outside;
  const std::string target = outside / "elsewhere.json";
  testutil::write_file(target, json{{"t", "through a link"}}.dump());
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] {
         ::mkdir(core::paths::data_dir().c_str(), 0700);
         ASSERT_EQ(::symlink(target.c_str(), legacy_path().c_str()), 0);
       }},
      {"not JSON", [] { write_legacy("{\"t\": "); }},
      {"an array", [] { write_legacy("[1, 2]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(store_.load_session(), nullptr);
    struct stat st {};
    EXPECT_NE(::lstat(legacy_path().c_str(), &st), 0);
    EXPECT_EQ(lookup(service_), std::nullopt);
  }
  EXPECT_TRUE(testutil::exists(target)) << "the link's target stays";
}

// Two pages' worth of saves and loads at once: every load finds one whole session.
TEST_F(SessionVault, OverlappingCallsReadWholeSessions) {
  const json a = json{{"who", "a"}, {"pad", std::string(3500, 'a')}};
  const json b = json{{"who", "b"}, {"pad", std::string(1200, 'b')}};
  store_.save_session(a);
  std::vector<std::thread> threads;
  std::vector<json> seen[2];
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        if (t < 2)
          store_.save_session((i + t) % 2 ? a : b);
        else
          seen[t - 2].push_back(store_.load_session());
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& loads : seen)
    for (const json& s : loads) EXPECT_TRUE(s == a || s == b) << s.dump().substr(0, 80);
}

// Locks the login keyring, as a screen lock or the user does.
void lock_keyring() {
  testutil::RunResult lock = testutil::run(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(lock.status, 0) << lock.err;
}

// Unlocks the login keyring with its password, as the user does at a prompt. The keyring daemon
// takes the password only over a session opened on the same connection.
void unlock_keyring() {
  const QString service = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage open = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                     QStringLiteral("org.freedesktop.Secret.Service"),
                                                     QStringLiteral("OpenSession"));
  open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
  const QDBusMessage opened = bus.call(open);
  ASSERT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
  const QDBusObjectPath session = qdbus_cast<QDBusObjectPath>(opened.arguments().value(1));
  QDBusArgument master;
  master.beginStructure();
  master << session << QByteArray() << QByteArray(std::getenv("KORRIN_KEYRING_PASSWORD"))
         << QStringLiteral("text/plain");
  master.endStructure();
  QDBusMessage unlock = QDBusMessage::createMethodCall(
      service, QStringLiteral("/org/freedesktop/secrets"),
      QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"), QStringLiteral("UnlockWithMasterPassword"));
  unlock << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
         << QVariant::fromValue(master);
  const QDBusMessage unlocked = bus.call(unlock);
  ASSERT_EQ(unlocked.type(), QDBusMessage::ReplyMessage) << unlocked.errorMessage().toStdString();
}

// A keyring locked at the start may hold a session or not: the legacy session.json is not lost
// for it but kept, and a later start that can read the vault moves it there.
TEST(SessionVaultLocked, ALockedKeyringKeepsTheLegacySessionForALaterStart) {
  testutil::ScopedHome home;
  const std::string service = test_service();
  SessionStore store(vault(), service);
  const json legacy = session_of_length(2500);
  write_legacy(legacy.dump());
  lock_keyring();
  EXPECT_EQ(store.load_session(), nullptr);
  ASSERT_TRUE(testutil::exists(legacy_path())) << "the legacy session is gone";
  EXPECT_EQ(testutil::read_file(legacy_path()), legacy.dump());

  unlock_keyring();
  EXPECT_EQ(store.load_session(), legacy);
  EXPECT_FALSE(testutil::exists(legacy_path()));
  EXPECT_EQ(entries(service).size(), 4u) << "moved into the vault: three chunks and their header";
  EXPECT_EQ(store.load_session(), legacy);
}

// A locked keyring is no empty one: a load says it could not read, whether or not the keyring
// holds the entry (qtkeychain reports both as "not found").
TEST(SessionVaultLocked, ALockedKeyringChangesNothingAndIsLogged) {
  const std::string keyring = std::string(std::getenv("HOME")) + "/.local/share/keyrings/login.keyring";
  testutil::ScopedHome home;
  const std::string service = test_service();
  SessionStore store(vault(), service);
  SessionStore empty(vault(), service + ".empty");
  const json kept = session_of_length(2500);
  store.save_session(kept);
  lock_keyring();
  const std::string before = testutil::read_file(keyring);

  EXPECT_EQ(store.load_session(), nullptr);
  EXPECT_EQ(empty.load_session(), nullptr);
  store.save_session(session_of_length(4500));
  store.save_session(json{{"t", "short"}});
  store.clear_session();
  EXPECT_EQ(testutil::read_file(keyring), before) << "the keyring file was rewritten";
  const std::string log = log_text();
  EXPECT_EQ(count(log, "  [session_store] load: keychain read failed: AccessDenied the keyring is locked\n"), 2u)
      << log;
  EXPECT_NE(log.find("  [session_store] save: keychain write failed: AccessDenied "), std::string::npos) << log;
  EXPECT_EQ(log.find("xxxx"), std::string::npos) << "no session text in the log";
}

// No credential store at all (no session bus, or a bus with no credential service on it): no
// session, the legacy file still goes, and the log says there is no backend rather than
// reporting every call as a failed read or write.
TEST(SessionVaultNoStore, NoStoreMeansNoSessionAndTheLogSaysSo) {
  testutil::ScopedHome home;
  SessionStore store(vault(), test_service());
  write_legacy(json{{"t", "legacy"}}.dump());
  EXPECT_EQ(store.load_session(), nullptr);
  EXPECT_FALSE(testutil::exists(legacy_path()));
  store.save_session(json{{"t", "new"}});
  store.clear_session();
  const std::string log = log_text();
  EXPECT_EQ(count(log, "  [session_store] load: no secure backend\n"), 1u) << log;
  EXPECT_EQ(count(log, "  [session_store] save: no secure backend \xE2\x80\x94 session NOT persisted\n"), 1u) << log;
  EXPECT_EQ(count(log, "\n"), 2u) << "one line for the load, one for the save, none for the clear:\n" << log;
}

}  // namespace

int main(int argc, char** argv) {
  // The vault's thread runs a Qt event loop, which wants the application object to exist.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
