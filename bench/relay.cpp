// The callback relay as a second process meets it: one forward_callback_url to a live relay until
// the Apple slot holds the URL (the second process's own start left out), and how fast the relay
// still answers a new request while 64 idle connections are held open against it.
// Usage: bench_relay [round_trips=500] [requests_under_idle=200]
// Goals: round trip median under 2 ms; under 64 idle connections every request answered in
// under 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "support/bench_util.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace ob = core::oauth_bridge;

namespace {

using Clock = std::chrono::steady_clock;

// Threads of this process, from /proc/self/status.
int thread_count() {
  std::string status = testutil::read_file("/proc/self/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string slot_url() {
  std::lock_guard<std::mutex> lock(ob::detail::apple_slot().lock);
  return ob::detail::apple_slot().url.value_or("");
}

// Runs `f` with standard output sent to /dev/null: the module prints every log line there too.
template <typename F>
void quietly(F f) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 500;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
  testutil::ScopedHome home;
  std::vector<double> round_trip, answer;
  int lost = 0, refused = 0;
  double burst_ms = 0;
  quietly([&] {
    ob::start_callback_relay();
    for (int i = -20; i < trips; ++i) {  // the first 20 warm up
      const std::string url = "signinwithapple://callback?code=c" + std::to_string(i) + "&state=s";
      const auto t0 = Clock::now();
      bool ok = ob::forward_callback_url(url);
      const double ms = 1000 * testutil::seconds_since(t0);
      if (!ok || slot_url() != url) ++lost;
      if (i >= 0) round_trip.push_back(ms);
    }

    const int port = ob::callback_relay_port();
    const std::string token = testutil::read_file(ob::callback_token_file());
    auto request_for = [&](int i) {
      const std::string body = "signinwithapple://callback?code=idle" + std::to_string(i);
      return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Korrin-Relay-Token: " + token +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const int threads_before = thread_count();
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(testutil::connect_loopback(port));
    // The request right behind the burst meets the threads that the burst made the server start.
    auto t_burst = Clock::now();
    if (testutil::raw_exchange(port, request_for(-1), 5).status != 204) ++refused;
    burst_ms = 1000 * testutil::seconds_since(t_burst);
    // Held open: every idle connection has been taken by a thread of the server.
    for (int i = 0; i < 2000 && thread_count() < threads_before + 64; ++i) ::usleep(5000);
    for (int i = 0; i < requests; ++i) {
      const auto t0 = Clock::now();
      if (testutil::raw_exchange(port, request_for(i), 5).status != 204) ++refused;
      answer.push_back(1000 * testutil::seconds_since(t0));
    }
    for (int fd : idle) ::close(fd);
    ob::stop_callback_relay();
  });

  const double median = percentile(round_trip, 0.5);
  std::printf("relay round trip (forward_callback_url until the slot holds the URL), %d runs: median %.3f ms, "
              "p90 %.3f ms, max %.3f ms; lost %d\n",
              trips, median, percentile(round_trip, 0.9), percentile(round_trip, 1.0), lost);
  std::printf("  goal: median under 2 ms: %s\n", median < 2 && lost == 0 ? "met" : "NOT MET");
  const double worst = percentile(answer, 1.0);
  std::printf("answer under 64 idle connections, %d requests: median %.3f ms, p99 %.3f ms, max %.3f ms; refused %d\n",
              requests, percentile(answer, 0.5), percentile(answer, 0.99), worst, refused);
  std::printf("  goal: every answer under 50 ms: %s\n", worst < 50 && refused == 0 ? "met" : "NOT MET");
  std::printf("first request right behind the 64 connections, while the server starts their threads: %.3f ms\n",
              burst_ms);
  return 0;
}
