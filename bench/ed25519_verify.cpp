// Ed25519 verification rate: core::ed25519_verify::verify (encoding checks, then OpenSSL) against
// `openssl speed -seconds 3 ed25519`, the rate OpenSSL reaches with a key and context set up once.
// Like `openssl speed`, each rate is the count over the user CPU time it took, so other work on a
// shared machine weighs on neither side. Usage: bench_ed25519_verify [rounds=5] [seconds=3].
// Rounds alternate the two; medians are shown.
#include "core/ed25519_verify.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "support/bench_util.h"
#include "support/ed25519_reference.h"
#include "support/test_util.h"

namespace {

// The verify/s figure of the Ed25519 line of `openssl speed`; 0 when it cannot be read.
double openssl_verify_rate(int seconds) {
  auto r = testutil::run({"openssl", "speed", "-seconds", std::to_string(seconds), "ed25519"});
  std::istringstream out(r.out);
  std::string line;
  double rate = 0;
  while (std::getline(out, line)) {
    if (line.find("Ed25519") == std::string::npos) continue;
    // "<bits> bits EdDSA (Ed25519)  <sign time>s  <verify time>s  <sign/s>  <verify/s>"
    std::istringstream fields(line.substr(line.find(')') + 1));
    std::string token;
    while (fields >> token) rate = std::atof(token.c_str());
  }
  return rate;
}

double user_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string seed(32, '\x07');
  const std::string message(20, 'm');  // what `openssl speed` signs
  const std::string key = testutil::ed25519_ref::public_key_of(seed);
  const std::string sig = testutil::ed25519_ref::sign(seed, message);

  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    double rate = openssl_verify_rate(seconds);
    long count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = user_cpu_seconds();
    while (testutil::seconds_since(t0) < seconds) {
      for (int i = 0; i < 100; ++i) count += core::ed25519_verify::verify(key, message, sig);
    }
    const double elapsed = user_cpu_seconds() - cpu0;
    if (rate <= 0 || count % 100 != 0) {
      std::fprintf(stderr, "openssl speed gave no rate, or a verification failed\n");
      return 1;
    }
    ours.push_back(static_cast<double>(count) / elapsed);
    theirs.push_back(rate);
    ratios.push_back(ours.back() / rate);
    std::printf("round %d: ours %.0f verify/s, openssl speed %.0f verify/s, ratio %.3f\n", round + 1,
                ours.back(), rate, ratios.back());
  }
  std::printf("median of %d: ours %.0f verify/s, openssl speed %.0f verify/s, ratio %.3f (goal >= 0.90)\n",
              rounds, testutil::median(ours), testutil::median(theirs), testutil::median(ratios));
  return 0;
}
