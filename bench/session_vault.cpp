// The session vault against a real Secret Service: save and load of a 30,000-character session
// (30 chunk entries and the header) through the program's own vault, qtkeychain on its thread.
// Run it inside a Secret Service of its own:
//   tests/support/with_secret_service.sh build/bin/bench_session_vault [rounds=15]
// Goal: median under 150 ms for a save and for a load.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/session_store.h"
#include "platform/vault/qt_vault.h"
#include "support/bench_util.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  int qt_argc = 1;
  QCoreApplication app(qt_argc, argv);
  auto vault = std::make_shared<platform::vault::QtVault>(std::chrono::seconds(30));
  core::session_store::SessionStore store(vault, "com.pellam.bench.session");
  // {"t": "xxx..."}: 30,000 characters of session text.
  const core::session_store::json session = {{"t", std::string(30000 - 9, 'x')}};
  std::vector<double> saves, loads;
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    store.save_session(session);
    saves.push_back(testutil::seconds_since(t0) * 1000);
    t0 = std::chrono::steady_clock::now();
    wrong += store.load_session() != session;
    loads.push_back(testutil::seconds_since(t0) * 1000);
  }
  store.clear_session();
  const double save = testutil::median(saves), load = testutil::median(loads);
  std::printf("30,000-character session: save median %.1f ms, load median %.1f ms over %d rounds (%d loads wrong)\n",
              save, load, rounds, wrong);
  std::printf("goal: each median under 150 ms -> %s\n", save < 150 && load < 150 && wrong == 0 ? "met" : "MISSED");
  return 0;
}
