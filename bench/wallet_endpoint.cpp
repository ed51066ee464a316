// The wallet loopback as the page in the user's browser meets it: the POST of the wallet's answer
// to a live connect attempt, from the connection's opening to the 204. The first answer ends the
// attempt's wait; later ones are answered alike and change nothing, so one attempt serves every
// sample.
// Usage: bench_wallet_endpoint [posts=500]
// Goal: the median POST answered in under 5 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/phantom_bridge.h"
#include "support/bench_util.h"
#include "support/raw_http.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 500;
  std::vector<double> ms;
  int refused = 0;
  // The answer a connect page posts, padded to the size of a long one.
  const std::string body = R"({"publicKey": "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T", "detail": ")" +
                           std::string(900, 'd') + "\"}";
  core::phantom_bridge::json result = core::phantom_bridge::connect_wallet(60, [&](const std::string& url) {
    // "http://127.0.0.1:<port>/connect/<nonce>"
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    const int port = std::stoi(host.substr(host.find(':') + 1));
    const std::string request = "POST /result/" + url.substr(url.rfind('/') + 1) + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < posts; ++i) {
      auto t0 = Clock::now();
      int status = testutil::raw_exchange(port, request).status;
      ms.push_back(1000 * testutil::seconds_since(t0));
      refused += status != 204;
    }
    return true;
  });
  const double median = testutil::median(ms);
  std::printf("wallet POST answered: median %.3f ms over %d posts (%d not 204); attempt result ok=%s\n", median, posts,
              refused, result["ok"].dump().c_str());
  std::printf("goal: median under 5 ms -> %s\n", median < 5 && refused == 0 ? "met" : "MISSED");
  return 0;
}
