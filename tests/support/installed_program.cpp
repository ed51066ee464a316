/*
 * Builds a throwaway installation with cp and runs commands against it. Each copy in the
 * constructor is tried only when the one before it succeeded, and ok_ keeps the last outcome.
 * log() and run() use the same folders without looking at ok_.
 */
#include "support/installed_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fsutil.h"

namespace testutil {

InstalledProgram::InstalledProgram(const std::string& build_bin, const std::vector<std::string>& packaged,
                                   const std::string& bundle, const std::string& program) {
  core::fsutil::make_dirs(bin());
  core::fsutil::make_dirs(home());
  RunResult copied = testutil::run({"/bin/cp", program.empty() ? build_bin + "/Korrin" : program, exe()});
  std::vector<std::string> cp = {"/bin/cp"};
  for (const auto& name : packaged) cp.push_back(build_bin + "/" + name);
  cp.push_back(bin());
  // With nothing packaged, cp would get the folder as its only operand and fail, so the step is
  // skipped.
  if (copied.status == 0 && !packaged.empty()) copied = testutil::run(cp);
  EXPECT_EQ(copied.status, 0) << copied.err;
  ok_ = copied.status == 0;
  if (ok_ && !bundle.empty()) {
    core::fsutil::make_dirs(bin() + "/ui");
    copied = testutil::run({"/bin/cp", "-r", bundle, bin() + "/ui/dist"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    ok_ = copied.status == 0;
  }
}

std::string InstalledProgram::log() const {
  const std::string path = home() + "/.korrin/startup.log";
  return exists(path) ? read_file(path) : std::string();
}

RunResult InstalledProgram::run(std::vector<std::string> argv, const std::vector<std::string>& env,
                                bool private_network) const {
  if (argv.empty()) argv = {exe()};
  // A new network namespace starts with loopback down, so a shell raises it first. sh takes the
  // word after the script as $0 and the rest as $@, and exec then replaces the shell.
  if (private_network)
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
  std::vector<std::string> all = {"HOME=" + home(), "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1"};
  all.insert(all.end(), env.begin(), env.end());
  return testutil::run(argv, all);
}

bool can_use_private_network() { return ::geteuid() == 0; }

}  // namespace testutil
