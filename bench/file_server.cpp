// The page's file server on a kernel without TCP socket diagnostics, where whose a new connection
// is comes from the kernel's tables, read whole for every connection and slower the more sockets
// the machine holds: how long a transfer under way stalls while new connections are judged.
// The machine is made busy by holding many loopback connections open in this process.
// Usage: bench_file_server [held_connections=6000] [newcomers=200]
// Goal: the transfer's longest stall while the newcomers are judged stays under one reading of the
// tables (each newcomer takes one: a loop that judged them itself would stall for whole readings).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/socket_owner.h"
#include "platform/toolkit/file_server.h"
#include "support/bench_util.h"
#include "support/no_tcp_diag.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fetches the big file over and over until `done`, reading each answer as fast as it comes, and
// returns the longest wait for the next bytes of an answer under way while `measuring` was set (the
// wait for an answer's first bytes, which includes its own connection's judgment, is left out).
double longest_stall(int port, const std::string& host, const std::atomic<bool>& measuring,
                     const std::atomic<bool>& done, size_t& total) {
  std::vector<char> buf(64 * 1024);
  double longest = 0;
  const std::string get = "GET /big.bin HTTP/1.1\r\n" + host + "\r\n";
  while (!done) {
    const core::fsutil::Fd fd(testutil::connect_loopback(port));
    ::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL);
    bool first = true;
    Clock::time_point last = Clock::now();
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (measuring && !first) longest = std::max(longest, ms_since(last));
      first = false;
      last = Clock::now();
    }
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  const int held = argc > 1 ? std::atoi(argv[1]) : 6000;
  const int newcomers = argc > 2 ? std::atoi(argv[2]) : 200;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  testutil::TempDir bundle;
  testutil::write_file(bundle.path() + "/index.html", "<p>hi</p>");
  testutil::write_file(bundle.path() + "/big.bin", std::string(64u << 20, 'x'));
  auto server = platform::toolkit::FileServer::serve_folder(bundle.path());
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // A busy machine: many connections held open (both ends in this process).
  const core::fsutil::Fd listener(testutil::listen_loopback());
  std::vector<core::fsutil::Fd> busy;
  for (int i = 0; i < held; ++i) {
    busy.emplace_back(testutil::connect_loopback(testutil::port_of(listener.get())));
    busy.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  const testutil::NoTcpDiag no_tcp_diag;
  std::vector<double> reading;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    (void)core::fsutil::read_file(std::string(core::socket_owner::PROC_NET) + "/tcp");
    reading.push_back(ms_since(t0));
  }
  std::sort(reading.begin(), reading.end());

  // The transfers: a 64 MB file, again and again, read as fast as it comes; newcomers arrive once
  // they run.
  std::atomic<bool> measuring{false}, done{false};
  size_t total = 0;
  double stall = 0;
  std::thread reader([&] { stall = longest_stall(port, host, measuring, done, total); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measuring = true;
  std::vector<double> answered;
  int lost = 0;
  for (int i = 0; i < newcomers; ++i) {
    const auto t0 = Clock::now();
    const auto r = testutil::raw_exchange(port, "GET /index.html HTTP/1.1\r\n" + host + "\r\n");
    answered.push_back(ms_since(t0));
    lost += r.body != "<p>hi</p>";
  }
  measuring = false;
  done = true;
  reader.join();
  std::sort(answered.begin(), answered.end());

  std::printf("machine: %d loopback connections held (%d sockets); one reading of the tcp table: median %.2f ms\n",
              held, 2 * held + 1, reading[reading.size() / 2]);
  std::printf("newcomers: %d answered, median %.2f ms, slowest %.2f ms, %d wrong\n", newcomers,
              answered[answered.size() / 2], answered.back(), lost);
  const double one_reading = reading[reading.size() / 2];
  std::printf("transfers: %zu bytes; longest stall while newcomers were judged: %.2f ms (goal < one reading, %.2f ms)\n",
              total, stall, one_reading);
  return stall < one_reading && lost == 0 ? 0 : 1;
}
