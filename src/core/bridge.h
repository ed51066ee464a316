// What the window layer needs of a bridge object: its public method names and a way to call one.
// The page calls window.korrin.api.<name>(...args); the window layer runs each call on a thread of
// its own and hands the JSON result (or the error's message) back to the page.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

using json = nlohmann::ordered_json;

// A call the bridge refuses before running anything: unknown name, wrong number of arguments.
class BridgeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BridgeObject {
 public:
  virtual ~BridgeObject() = default;
  // The names the page may call; none begins with "_".
  virtual std::vector<std::string> method_names() const = 0;
  // Runs `name` with positional arguments `args` (a JSON array) on the calling thread and returns
  // its result. Throws BridgeCallError for an unknown name or a wrong argument count; any other
  // exception is a failed call whose message the page receives. Safe from any thread.
  virtual json call(const std::string& name, const json& args) = 0;
  // Whether `name` only ends work the page started earlier (a cancel). The window layer takes
  // such a call whatever else is in flight: the calls that fill its bound may wait for just that.
  // Safe from any thread.
  virtual bool ends_work_only(const std::string& name) const {
    (void)name;
    return false;
  }
  // Whether `name` waits for an answer from outside the program (a link, the user in the browser)
  // and its module keeps only a few waits of its kind, ending the oldest for a newcomer. The window
  // layer counts such calls apart from the others, so waits never take the room other calls need.
  // Safe from any thread.
  virtual bool is_bounded_wait(const std::string& name) const {
    (void)name;
    return false;
  }
};

}  // namespace core
