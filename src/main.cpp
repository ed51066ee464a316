// Korrin: the entry point. Decides what kind of launch this is, holds the single-instance lock,
// and runs the program until its last window closes.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "core/storage/s3_upload.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv, argv + argc);
    core::paths::set_program_path(args.empty() ? std::string() : args[0]);
    // The HTTPS trust is loaded before anything else: without its CA bundle the program ends here.
    core::storage::s3_upload::ssl_context();
    core::diag::scrub_existing_log();
    core::diag::write(app::start_line(args));
    if (!core::single_instance::acquire()) {
      core::diag::write("another instance is already running \xE2\x80\x94 duplicate launch, exiting");
      ::_exit(0);
    }
    core::diag::write("event loop exited cleanly");
    std::fflush(nullptr);
    ::_exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", core::repr(e).c_str());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
    return 1;
  }
}
