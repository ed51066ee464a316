#include "platform/vault/qt_vault.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>
#include <qt6keychain/keychain.h>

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

  // Runs one job on the vault's thread and waits for its end.
  Outcome run(Op op, const std::string& service, const std::string& account, const std::string& text) {
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = done->get_future();
    const QString q_service = QString::fromStdString(service);
    const QString q_account = QString::fromStdString(account);
    const QString q_text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    bool queued = QMetaObject::invokeMethod(context, [=] {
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
    }, Qt::QueuedConnection);
    if (!queued) throw VaultError("OtherError", "the vault's thread is not running");
    if (result.wait_for(timeout) != std::future_status::ready)
      throw VaultError("Timeout", "the credential vault did not answer in time");
    return result.get();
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
    if (o.error == QKeychain::EntryNotFound) return std::nullopt;
    check(o);
    return std::move(o.text);
  }

  void remove(const std::string& service, const std::string& account) override {
    check(impl_->run(Op::remove, service, account, {}));
  }

 private:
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

std::shared_ptr<Store> QtVault::configured_store() { return std::make_shared<KeychainStore>(impl_); }

std::shared_ptr<Vault> system_vault() {
  static const std::shared_ptr<Vault> vault = std::make_shared<QtVault>();
  return vault;
}

}  // namespace platform::vault
