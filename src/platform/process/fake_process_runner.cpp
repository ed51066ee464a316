#include "platform/process/fake_process_runner.h"

namespace platform::process {

Completed FakeProcessRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({argv, options, false});
  }
  Completed result = on_run ? on_run(argv, options) : Completed{};
  if (options.check && result.status != 0) throw CalledProcessError(argv, result.status);
  return result;
}

void FakeProcessRunner::start_detached(const std::vector<std::string>& argv) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({argv, {}, true});
  }
  if (on_start_detached) on_start_detached(argv);
}

std::vector<RecordedCall> FakeProcessRunner::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argvs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

}  // namespace platform::process
