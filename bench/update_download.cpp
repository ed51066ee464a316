// Artifact download over loopback HTTPS: core::updater::download (stream, hash as the bytes
// arrive, rename) against what a user would otherwise run, `curl -o` of the same URL followed by
// `openssl dgst -sha256` of the file. Both are timed as whole processes; ours also reports its
// peak memory growth. Usage: bench_update_download [megabytes=512] [rounds=5]; medians are shown.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/digest.h"
#include "core/https_trust.h"
#include "core/updater/transport.h"
#include "support/bench_util.h"
#include "support/https_server.h"
#include "support/test_util.h"

namespace {

// The child process: one download, then its peak memory growth in KB into `report`.
int download_once(char** argv) {
  const std::string url = argv[2], sha256 = argv[3], ca = argv[5], report = argv[6];
  const long long size = std::atoll(argv[4]);
  const long before = testutil::current_rss_kb();
  core::https_trust::use_ca_file(ca);
  try {
    core::updater::download(url, sha256, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download failed: %s\n", e.what());
    return 1;
  }
  testutil::write_file(report, std::to_string(testutil::max_rss_kb() - before));
  return 0;
}

// User plus system CPU seconds of the finished child processes so far.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string random_file(const std::string& path, size_t megabytes) {
  std::mt19937_64 gen(11);
  std::string block(1 << 20, '\0');
  std::FILE* f = std::fopen(path.c_str(), "wb");
  core::digest::Sha256 hash;
  for (size_t i = 0; i < megabytes; ++i) {
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
      auto v = gen();
      std::memcpy(&block[j], &v, 8);
    }
    std::fwrite(block.data(), 1, block.size(), f);
    hash.update(block);
  }
  std::fclose(f);
  return hash.hex();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--download") return download_once(argv);
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", dir.path());
  testutil::ScopedNoProxy no_proxy;

  testutil::TestCa ca;
  testutil::write_file(dir / "ca.pem", ca.cert_pem());
  testutil::HttpsServer server(ca.issue({"IP:127.0.0.1"}));
  std::printf("writing a %zu MB artifact...\n", mb);
  const std::string sha256 = random_file(dir / "artifact.tar.gz", mb);
  testutil::Reply artifact;
  artifact.body_file = dir / "artifact.tar.gz";
  server.route("/builds/artifact.tar.gz", artifact);
  const std::string url = server.url("/builds/artifact.tar.gz");
  const std::string size = std::to_string(mb << 20);

  const std::string self = "/proc/self/exe";
  std::vector<double> ours, theirs, ratios, memory_mb, cpu_ours, cpu_theirs;
  const std::string our_file = dir / ".korrin/updates/artifact.tar.gz";
  for (int round = 0; round < rounds; ++round) {
    // Each side starts without its earlier output, so neither pays for replacing a 512 MB file
    // that the other does not.
    ::unlink(our_file.c_str());
    ::unlink((dir / "curl.out").c_str());
    const double cpu0 = children_cpu_seconds();
    double t_ours =
        testutil::time_command({self, "--download", url, sha256, size, dir / "ca.pem", dir / "rss"});
    const double cpu1 = children_cpu_seconds();
    double t_theirs =
        testutil::time_command({"sh", "-c",
                                "curl -sS --fail --cacert '" + dir / "ca.pem" + "' -o '" + dir / "curl.out" +
                                    "' '" + url + "' && openssl dgst -sha256 '" + dir / "curl.out" + "'"});
    if (t_ours < 0 || t_theirs < 0) {
      std::fprintf(stderr, "a download failed\n");
      return 1;
    }
    cpu_ours.push_back(cpu1 - cpu0);
    cpu_theirs.push_back(children_cpu_seconds() - cpu1);
    ours.push_back(t_ours);
    theirs.push_back(t_theirs);
    ratios.push_back(t_ours / t_theirs);
    memory_mb.push_back(std::atof(testutil::read_file(dir / "rss").c_str()) / 1024);
    std::printf("round %d: ours %.3f s (cpu %.3f s), curl -o + openssl dgst %.3f s (cpu %.3f s), ratio %.3f, "
                "peak memory growth %.1f MB\n",
                round + 1, t_ours, cpu_ours.back(), t_theirs, cpu_theirs.back(), ratios.back(), memory_mb.back());
  }
  std::printf(
      "median of %d, %zu MB: ours %.3f s (%.0f MB/s), curl -o + openssl dgst %.3f s, ratio %.3f (goal < "
      "0.90)\n",
      rounds, mb, testutil::median(ours), static_cast<double>(mb) / testutil::median(ours),
      testutil::median(theirs), testutil::median(ratios));
  std::printf("cpu seconds (user + system), median: ours %.3f s, curl -o + openssl dgst %.3f s\n",
              testutil::median(cpu_ours), testutil::median(cpu_theirs));
  std::printf("peak memory growth of ours: median %.1f MB, largest %.1f MB (goal < 16 MB)\n",
              testutil::median(memory_mb), *std::max_element(memory_mb.begin(), memory_mb.end()));
  return 0;
}
