// The bridge object: the one object through which the web page reaches the native half. Each
// public method does a small job of its own (upload cancel flag, network sample, hardware address)
// or forwards to one storage operation with the roots of that very moment and hands its result
// back unchanged; the local records and logs guard themselves. Start-up makes exactly one and gives
// it to the main window, and the network-log window gets the same one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/cancel_flag.h"
#include "core/net_stats.h"
#include "core/session_store.h"

namespace platform::toolkit {
class Toolkit;
}

namespace core {

class Api final : public BridgeObject {
 public:
  // `toolkit` is where the network-log window opens (not owned; it outlives the object). Without
  // one, open_network_log_window fails its call. `vault` keeps the page's session; without one no
  // session is ever kept.
  explicit Api(platform::toolkit::Toolkit* toolkit = nullptr,
               std::shared_ptr<platform::vault::Vault> vault = nullptr)
      : toolkit_(toolkit), sessions_(std::move(vault)) {}

  // The page's method names, in declaration order.
  std::vector<std::string> method_names() const override;
  // Runs one method. BridgeCallError for an unknown name, arguments that are not a list, or too
  // few or too many of them (nothing is forwarded then). Errors of the callee pass through
  // unchanged; the object stays usable. Safe from any thread; takes no lock.
  json call(const std::string& name, const json& args) override;
  // cancel_upload: uploads parked at the load gate may hold every place the bridge has for calls.
  bool ends_work_only(const std::string& name) const override;
  // The sign-in, link and wallet waits whose modules keep a few of each kind (core/wait_room.h).
  bool is_bounded_wait(const std::string& name) const override;

  // One entry of the method table: the name the page calls, how many positional arguments it
  // requires, the defaults of the optional ones after them, and what runs. The handler always
  // receives every argument, the page's omissions filled in from `defaults`.
  struct Method {
    const char* name;
    std::size_t required;
    std::vector<json> defaults;
    json (*handler)(Api& self, const json& args);
  };
  static const std::vector<Method>& methods();

  // The batch cancel flag every upload of this object tests.
  CancelFlag& cancel_flag() { return cancel_upload_; }

  platform::toolkit::Toolkit* toolkit() const { return toolkit_; }

  // The page's login session in the vault.
  session_store::SessionStore& sessions() { return sessions_; }

 private:
  CancelFlag cancel_upload_;
  platform::toolkit::Toolkit* toolkit_;
  session_store::SessionStore sessions_;
};

// The throughput sample: counters read twice 0.5 s apart, the differences times 2, as
// {"upload", "download"} in bytes per second; {0, 0} when a read fails. Takes the reader so a
// test can hand in its own counters.
json network_speed_sample(const std::function<net_stats::NetCounters()>& read_counters);

}  // namespace core
