#include "platform/process/process_runner.h"

#include "core/numfmt.h"
#include "core/text.h"

namespace platform::process {

CalledProcessError::CalledProcessError(const std::vector<std::string>& argv, int status)
    : core::Error("Command " + core::text::list_form(argv) + " returned non-zero exit status " +
                  std::to_string(status) + "."),
      status_(status) {}

TimeoutExpired::TimeoutExpired(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
    : core::Error("Command " + core::text::list_form(argv) + " timed out after " +
                  core::numfmt::general(static_cast<double>(timeout.count()) / 1000.0, 6) +
                  " seconds") {}

}  // namespace platform::process
