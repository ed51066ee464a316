#include "platform/vault/qt_vault.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>
#include <qt6keychain/keychain.h>

#if !defined(__APPLE__) && !defined(_WIN32)
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>
#define KORRIN_VAULT_ON_DBUS 1
#endif

namespace platform::vault {

namespace {

// qtkeychain's failure codes by name, as a log line shows them.
const char* error_name(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError: return "NoError";
    case QKeychain::EntryNotFound: return "EntryNotFound";
    case QKeychain::CouldNotDeleteEntry: return "CouldNotDeleteEntry";
    case QKeychain::AccessDeniedByUser: return "AccessDeniedByUser";
    case QKeychain::AccessDenied: return "AccessDenied";
    case QKeychain::NoBackendAvailable: return "NoBackendAvailable";
    case QKeychain::NotImplemented: return "NotImplemented";
    case QKeychain::OtherError: return "OtherError";
  }
  return "OtherError";
}

// The store qtkeychain talks to. On Linux it prefers KWallet in a KDE session and the Secret
// Service through libsecret elsewhere; both are native stores.
StoreKind platform_kind() {
#if defined(__APPLE__)
  return StoreKind::macos_keychain;
#elif defined(_WIN32)
  return StoreKind::windows_credential_manager;
#else
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop && std::strstr(desktop, "KDE")) return StoreKind::kwallet;
  return StoreKind::secret_service_libsecret;
#endif
}

#if KORRIN_VAULT_ON_DBUS
// What qtkeychain cannot tell us, asked of the session bus and the Secret Service directly:
// whether there is a store at all, and whether an entry it reports missing is only locked away.
// Each call is bounded by `timeout_ms`; a bus that answers with an error throws VaultError.

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";
// The names qtkeychain reaches KWallet under; in a KDE session without one it uses the Secret
// Service instead.
constexpr const char* KWALLET_NAMES[] = {"org.kde.kwalletd6", "org.kde.kwalletd5", "org.kde.kwalletd"};

QDBusMessage ask(const QDBusMessage& message, int timeout_ms) {
  QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QString name = reply.errorName();
    throw VaultError(name.isEmpty() ? "OtherError" : name.section(QLatin1Char('.'), -1).toStdString(),
                     reply.errorMessage().toStdString());
  }
  return reply;
}

QDBusMessage bus_call(const char* method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
}

// True when the session bus is there and one of `names` is on it or can be started by it.
bool any_on_bus(const std::vector<const char*>& names, int timeout_ms) {
  if (!QDBusConnection::sessionBus().isConnected()) return false;
  for (const char* name : names) {
    QDBusMessage has_owner = bus_call("NameHasOwner");
    has_owner << QString::fromLatin1(name);
    if (ask(has_owner, timeout_ms).arguments().value(0).toBool()) return true;
  }
  const QStringList startable = ask(bus_call("ListActivatableNames"), timeout_ms).arguments().value(0).toStringList();
  for (const char* name : names)
    if (startable.contains(QLatin1String(name))) return true;
  return false;
}

// Whether the platform's store is reachable: a session bus with the service qtkeychain speaks to.
bool store_reachable(StoreKind kind, int timeout_ms) {
  std::vector<const char*> names{SECRETS_NAME};
  if (kind == StoreKind::kwallet) names.insert(names.begin(), std::begin(KWALLET_NAMES), std::end(KWALLET_NAMES));
  return any_on_bus(names, timeout_ms);
}

// True when the Secret Service holds the entry qtkeychain keeps under (service, account) only
// locked, or when its default collection, where qtkeychain writes, is locked (some services hide
// a locked collection's items from a search altogether).
bool entry_locked(const std::string& service, const std::string& account, int timeout_ms) {
  static const QMetaType string_map = qDBusRegisterMetaType<QMap<QString, QString>>();  // a{ss}, once
  (void)string_map;
  QDBusMessage search = QDBusMessage::createMethodCall(QLatin1String(SECRETS_NAME), QLatin1String(SECRETS_PATH),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("SearchItems"));
  const QMap<QString, QString> attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                          {QStringLiteral("server"), QString::fromStdString(service)},
                                          {QStringLiteral("user"), QString::fromStdString(account)}};
  search << QVariant::fromValue(attributes);
  const QDBusMessage found = ask(search, timeout_ms);  // (unlocked items, locked items)
  if (!qdbus_cast<QList<QDBusObjectPath>>(found.arguments().value(1)).isEmpty()) return true;

  QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(SECRETS_NAME),
                                                    QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  const QDBusMessage locked = QDBusConnection::sessionBus().call(get, QDBus::Block, timeout_ms);
  // No default collection yet: nothing is locked away in it.
  if (locked.type() != QDBusMessage::ReplyMessage) return false;
  return qdbus_cast<QDBusVariant>(locked.arguments().value(0)).variant().toBool();
}
#endif

struct Outcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string message;
  std::string text;  // a read's value
};

enum class Op { read, write, remove };

}  // namespace

struct QtVault::Impl {
  QThread thread;
  QObject* context = nullptr;  // lives on `thread`; jobs are made and started through it
  std::chrono::milliseconds timeout;

  // A bound for one question to the bus, which never waits for a user.
  int probe_timeout_ms() const {
    return static_cast<int>(std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10)).count());
  }

  // Queues `work` on the vault's thread and waits for what it leaves in `result`.
  template <class T, class Work>
  T on_thread(std::future<T> result, Work work) {
    if (!QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection))
      throw VaultError("OtherError", "the vault's thread is not running");
    if (result.wait_for(timeout) != std::future_status::ready)
      throw VaultError("Timeout", "the credential vault did not answer in time");
    return result.get();
  }

  // Runs `f` on the vault's thread and returns its value or throws its exception.
  template <class T, class F>
  T call(F f) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    return on_thread(std::move(result), [done, f] {
      try {
        done->set_value(f());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
  }

  // Runs one job on the vault's thread and waits for its end.
  Outcome run(Op op, const std::string& service, const std::string& account, const std::string& text) {
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = done->get_future();
    const QString q_service = QString::fromStdString(service);
    const QString q_account = QString::fromStdString(account);
    const QString q_text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return on_thread(std::move(result), [=] {
      QKeychain::Job* job = nullptr;
      switch (op) {
        case Op::read: job = new QKeychain::ReadPasswordJob(q_service); break;
        case Op::write: {
          auto* write = new QKeychain::WritePasswordJob(q_service);
          write->setTextData(q_text);
          job = write;
          break;
        }
        case Op::remove: job = new QKeychain::DeletePasswordJob(q_service); break;
      }
      job->setAutoDelete(true);  // deleted once it has finished
      job->setInsecureFallback(false);
      job->setKey(q_account);
      QObject::connect(job, &QKeychain::Job::finished, [done, op](QKeychain::Job* finished) {
        Outcome o;
        o.error = finished->error();
        o.message = finished->errorString().toStdString();
        if (op == Op::read && o.error == QKeychain::NoError)
          o.text = static_cast<QKeychain::ReadPasswordJob*>(finished)->textData().toStdString();
        done->set_value(std::move(o));
      });
      job->start();
    });
  }

  ~Impl() {
    thread.quit();
    thread.wait();
    delete context;  // its thread has ended; nothing runs on it any more
  }
};

namespace {

class KeychainStore : public Store {
 public:
  explicit KeychainStore(std::shared_ptr<QtVault::Impl> impl) : impl_(std::move(impl)) {}

  StoreKind kind() const override { return platform_kind(); }

  void set(const std::string& service, const std::string& account, const std::string& text) override {
    check(impl_->run(Op::write, service, account, text));
  }

  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    Outcome o = impl_->run(Op::read, service, account, {});
    if (o.error == QKeychain::EntryNotFound) {
      // Through libsecret a locked entry, or one whose unlock prompt went unanswered, reads as
      // missing: that is a read that failed, not an empty store.
      if (locked(service, account))
        throw VaultError("AccessDenied", "the keyring is locked");  // qtkeychain's kind for a locked item
      return std::nullopt;
    }
    check(o);
    return std::move(o.text);
  }

  void remove(const std::string& service, const std::string& account) override {
    check(impl_->run(Op::remove, service, account, {}));
  }

 private:
  bool locked(const std::string& service, const std::string& account) {
#if KORRIN_VAULT_ON_DBUS
    if (kind() != StoreKind::secret_service_libsecret) return false;
    const int timeout_ms = impl_->probe_timeout_ms();
    return impl_->call<bool>([=] { return entry_locked(service, account, timeout_ms); });
#else
    (void)service;
    (void)account;
    return false;
#endif
  }

  static void check(const Outcome& o) {
    if (o.error != QKeychain::NoError) throw VaultError(error_name(o.error), o.message);
  }

  std::shared_ptr<QtVault::Impl> impl_;
};

}  // namespace

QtVault::QtVault(std::chrono::milliseconds job_timeout) : impl_(std::make_shared<Impl>()) {
  impl_->timeout = job_timeout;
  impl_->thread.setObjectName(QStringLiteral("korrin-vault"));
  impl_->context = new QObject;
  impl_->context->moveToThread(&impl_->thread);
  impl_->thread.start();
}

QtVault::~QtVault() = default;

std::shared_ptr<Store> QtVault::configured_store() {
#if KORRIN_VAULT_ON_DBUS
  // Without a session bus, or with no credential service on it, there is no store to speak of:
  // every job would only fail.
  const StoreKind kind = platform_kind();
  const int timeout_ms = impl_->probe_timeout_ms();
  if (!impl_->call<bool>([=] { return store_reachable(kind, timeout_ms); })) return nullptr;
#endif
  return std::make_shared<KeychainStore>(impl_);
}

std::shared_ptr<Vault> system_vault() {
  static const std::shared_ptr<Vault> vault = std::make_shared<QtVault>();
  return vault;
}

}  // namespace platform::vault
