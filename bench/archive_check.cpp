// The update archive's check on archives made to cost it the most: many members with deep names
// (past the depth bound, and at it), and members that each imply a chain of folders of their own
// (past the member bound once those folders count, and past the depth bound), and long names and
// link targets up to their bound in all. Each archive is
// checked in a child process of its own, which reports the check's time, its peak memory growth
// and its outcome; the one archive within every bound is also unpacked. Usage:
// bench_archive_check [members=99000]. Goals: every check within 10 s, and within 256 MB.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fsutil.h"
#include "core/updater/archive_scan.h"
#include "core/updater/log.h"
#include "support/bench_util.h"
#include "support/tar_builder.h"
#include "support/test_util.h"

namespace {

using testutil::nested_folders;
using testutil::TarMember;

constexpr double kCheckGoalSeconds = 10;
constexpr double kMemoryGoalMb = 256;

struct Archive {
  std::string label;
  std::size_t members;
  std::function<TarMember(std::size_t)> member;
  bool unpack = false;  // also time the unpacking (for an archive within the bounds)
};

struct Report {
  double check_s = -1, unpack_s = -1, memory_mb = -1;
  std::string outcome;
};

// In a child: checks (and with `unpack`, unpacks) the archive at `path`, and writes the figures
// into `report`, one per line, the outcome last.
[[noreturn]] void measure(const std::string& path, bool unpack, const std::string& out, const std::string& report) {
  const long before = testutil::current_rss_kb();
  double check_s = -1, unpack_s = -1;
  std::string outcome = "accepted";
  auto t0 = std::chrono::steady_clock::now();
  try {
    const core::fsutil::Fd fd = core::updater::open_archive(path);
    const auto size = std::filesystem::file_size(path);
    t0 = std::chrono::steady_clock::now();
    const auto checked = core::updater::check_archive(fd.get(), "update.tar.gz",
                                                      core::updater::ArchiveLimits::for_artifact(size));
    check_s = testutil::seconds_since(t0);
    outcome += " (" + std::to_string(checked.members.size()) + " members)";
    if (unpack) {
      core::fsutil::make_dirs(out, 0700);
      t0 = std::chrono::steady_clock::now();
      core::updater::unpack_checked(fd.get(), "update.tar.gz", checked, out);
      unpack_s = testutil::seconds_since(t0);
    }
  } catch (const std::exception& e) {
    if (check_s < 0) check_s = testutil::seconds_since(t0);
    outcome = std::string("refused: ") + e.what();
    if (outcome.size() > 160) outcome = outcome.substr(0, 100) + "..." + outcome.substr(outcome.size() - 50);
  }
  const double memory_mb = static_cast<double>(testutil::max_rss_kb() - before) / 1024;
  testutil::write_file(report, std::to_string(check_s) + "\n" + std::to_string(unpack_s) + "\n" +
                                   std::to_string(memory_mb) + "\n" + outcome);
  ::_exit(0);
}

Report run_child(const std::string& path, bool unpack, const std::string& out, const std::string& report) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) measure(path, unpack, out, report);
  int status = 0;
  ::waitpid(child, &status, 0);
  Report r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.outcome = "the child failed after " + std::to_string(testutil::seconds_since(t0)) + " s";
    return r;
  }
  const std::string text = testutil::read_file(report);
  std::size_t a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
  r.check_s = std::atof(text.substr(0, a).c_str());
  r.unpack_s = std::atof(text.substr(a + 1, b - a - 1).c_str());
  r.memory_mb = std::atof(text.substr(b + 1, c - b - 1).c_str());
  r.outcome = text.substr(c + 1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t members = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 99000;
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", dir.path());
  // Each member's own chain: as many members as make about a million folders.
  const std::size_t chains_128 = 1000000 / 127, chains_2000 = 1000000 / 2000;
  const Archive archives[] = {
      {std::to_string(members) + " empty members, 2,040 levels deep", members,
       [](std::size_t i) { return TarMember::file("bin/" + nested_folders(2038) + std::to_string(i), ""); }},
      {std::to_string(members) + " empty members, 128 levels deep", members,
       [](std::size_t i) { return TarMember::file("bin/" + nested_folders(126) + std::to_string(i), ""); }, true},
      {std::to_string(chains_128) + " members, each 127 folders of its own", chains_128,
       [](std::size_t i) { return TarMember::file("bin/" + std::to_string(i) + "/" + nested_folders(125) + "f", ""); }},
      {std::to_string(chains_2000) + " members, each 2,000 folders of its own", chains_2000,
       [](std::size_t i) { return TarMember::file("bin/" + std::to_string(i) + "/" + nested_folders(1998) + "f", ""); }},
      // Names and targets just within their bound in all: what the check holds at most.
      {"8,000 links, each a 2,000-byte name and target", 8000,
       [](std::size_t i) {
         return TarMember::link_to("bin/" + std::to_string(i) + std::string(1990, 'n'), std::string(2000, 't'));
       }},
  };
  bool ok = true;
  for (const auto& archive : archives) {
    const std::string path = dir / "update.tar.gz";
    testutil::write_tar_gz(path, archive.members, archive.member);
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    const Report r = run_child(path, archive.unpack, dir / "out", dir / "report");
    std::printf("%s (%.2f MB): check %.3f s, peak memory growth %.1f MB", archive.label.c_str(), mb, r.check_s,
                r.memory_mb);
    if (r.unpack_s >= 0) std::printf(", unpacking %.3f s", r.unpack_s);
    std::printf("\n  %s\n", r.outcome.c_str());
    ok = ok && r.check_s >= 0 && r.check_s <= kCheckGoalSeconds && r.memory_mb <= kMemoryGoalMb;
    core::fsutil::remove_tree(dir / "out");
  }
  std::printf("goal: every check within %.0f s and %.0f MB\n%s\n", kCheckGoalSeconds, kMemoryGoalMb,
              ok ? "goal met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
