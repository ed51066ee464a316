// Switches the process to a comma-decimal locale for one scope, to prove that number texts do not
// depend on it. The previous locale comes back at the end of the scope.
#pragma once

#include <clocale>
#include <string>

namespace testutil {

class ScopedCommaLocale {
 public:
  ScopedCommaLocale() : old_(std::setlocale(LC_ALL, nullptr)) {
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~ScopedCommaLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;
  // False when the locale is not installed (scripts/setup.sh generates it).
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

}  // namespace testutil
