#include "support/bench_util.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace testutil {

double time_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

long max_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

unsigned long long proc_io(const std::string& key) {
  std::ifstream io("/proc/self/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value)
    if (name == key + ":") return value;
  return 0;
}

bool drop_page_cache() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3" << std::flush;
  return drop.good();
}

double median(std::vector<double> figures) {
  if (figures.empty()) return 0;
  const size_t mid = figures.size() / 2;
  std::nth_element(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(mid), figures.end());
  if (figures.size() % 2) return figures[mid];
  const double upper = figures[mid];
  return (*std::max_element(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2;
}

}  // namespace testutil
