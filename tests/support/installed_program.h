// The real program installed in a fresh temporary folder as a user would have it: bin/Korrin with
// chosen packaged files beside it, a page bundle under bin/ui/dist, and an empty home folder. For
// the tests that start Korrin itself and read what it logged.
#pragma once

#include <string>
#include <vector>

#include "support/test_util.h"

namespace testutil {

class InstalledProgram {
 public:
  // Copies Korrin and each file named in `packaged` (VERSION, BUILD_ENV, cacert.pem, ...) from the
  // build's program folder `build_bin`, and the folder `bundle`, when not empty, to bin/ui/dist.
  // `program`, when not empty, is the file installed as bin/Korrin instead (another build of it).
  // Failures are test failures (check `ok()`).
  InstalledProgram(const std::string& build_bin, const std::vector<std::string>& packaged,
                   const std::string& bundle = "", const std::string& program = "");
  bool ok() const { return ok_; }

  std::string dir() const { return dir_.path(); }
  std::string bin() const { return dir_ / "bin"; }
  std::string exe() const { return dir_ / "bin/Korrin"; }
  std::string home() const { return dir_ / "home"; }
  // The diagnostic log's text, "" when there is none.
  std::string log() const;

  // Runs `argv` ({exe()} when empty) with HOME at home() and the window on Qt's offscreen platform;
  // `env` entries override those ("NAME=value", or "NAME" alone to unset it). With
  // `private_network` it runs in a network namespace of its own with loopback up, since the
  // program's lock is a fixed port (root only: see can_use_private_network()).
  RunResult run(std::vector<std::string> argv = {}, const std::vector<std::string>& env = {},
                bool private_network = true) const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Whether this process may make network namespaces (root).
bool can_use_private_network();

}  // namespace testutil
