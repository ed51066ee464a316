/*
 * Maps the method names the page calls to handlers, through one table that holds each name, its
 * argument counts, its defaults and its function. call() finds the row, checks the number of
 * arguments, fills in missing ones and runs the handler, which converts the JSON values and passes
 * them to the storage, sign-in, history or log code. Handlers without a result return null. The
 * upload handlers share the Api object's cancel flag, and errors thrown by a handler pass through
 * call() to its caller.
 */
#include "core/api.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>

#include "core/deletion_pending.h"
#include "core/device.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/oauth_bridge.h"
#include "core/phantom_bridge.h"
#include "core/event_log.h"
#include "core/history.h"
#include "core/network_log.h"
#include "core/storage/browse.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/footage_prepare.h"
#include "core/storage/s3_upload.h"
#include "core/storage/staging.h"

namespace core {

namespace {

namespace browse = storage::browse;
namespace drives = storage::drives;
namespace footage = storage::footage;
namespace s3_upload = storage::s3_upload;

// Never cached: a drive removed or mounted since the last call counts at once.
std::vector<std::string> roots() { return drives::external_roots(); }

// Uploads may also read the staging folder, where prepared files lie. Browsing and deleting use
// roots() alone, so they stay confined to external drives.
std::vector<std::string> upload_roots() {
  auto r = roots();
  r.push_back(storage::staging::dir());
  return r;
}

// Arguments arrive as JSON; a value of the wrong type fails here with the JSON reader's message.
std::string text_arg(const json& v) { return v.get<std::string>(); }

// Starts from an explicit array, so an empty result reaches the page as [] and not as null.
json list(std::vector<json> items) {
  json out = json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// All handlers have this signature so that they fit the table. They index their arguments without
// checking the size, because call() has already brought the list to its full length; a handler
// that reads a further index needs a matching entry in its row.
json get_upload_history(Api&, const json&) { return history::load_history(); }

json clear_upload_history(Api&, const json&) {
  history::clear_history();
  return nullptr;
}

json record_upload(Api&, const json& a) {
  history::record_upload(a[0]);
  return nullptr;
}

json record_event(Api&, const json& a) {
  event_log::record(a[0]);
  return nullptr;
}

// The session store belongs to the Api object, which is why the session handlers use their first
// parameter while the history and deletion handlers ignore it.
json get_session(Api& api, const json&) { return api.sessions().load_session(); }

json save_session(Api& api, const json& a) {
  api.sessions().save_session(a[0]);
  return nullptr;
}

json clear_session(Api& api, const json&) {
  api.sessions().clear_session();
  return nullptr;
}

json get_deletion_pending(Api&, const json&) { return deletion_pending::get_deletion_pending(); }

json set_deletion_pending(Api&, const json& a) {
  deletion_pending::set_deletion_pending(a[0]);
  return nullptr;
}

json clear_deletion_pending(Api&, const json&) {
  deletion_pending::clear_deletion_pending();
  return nullptr;
}

json get_drives(Api&, const json&) { return list(drives::get_drives()); }

json list_files(Api&, const json& a) { return list(browse::list_files(text_arg(a[0]), roots())); }

json list_all_files(Api&, const json& a) { return list(browse::list_all_files(text_arg(a[0]), roots())); }

json is_drive_readable(Api&, const json& a) { return browse::is_drive_readable(text_arg(a[0]), roots()); }

json check_tesla_structure(Api&, const json& a) {
  return browse::check_tesla_structure(text_arg(a[0]), roots());
}

json scan_footage(Api&, const json& a) { return footage::scan_footage(text_arg(a[0]), roots()); }

json prepare_upload_set(Api&, const json& a) {
  // The staging folder is the callee's default.
  return footage::prepare_upload_set(a[0], roots(), "", a[1]);
}

json list_deletable_footage(Api&, const json& a) {
  // The page's number as given: a fraction or a count beyond any integer type is compared as it is.
  std::optional<double> older_than_days;
  // No age stays nullopt instead of becoming 0, so the callee can tell "no limit given" from "zero
  // days".
  if (!a[1].is_null()) older_than_days = a[1].get<double>();
  std::string path = text_arg(a[0]);
  return list(footage::list_deletable_clips(path, roots(), older_than_days));
}

json delete_footage(Api&, const json& a) {
  // The whole list is converted before anything is deleted, so one entry that is not text fails
  // the call with every file still in place.
  auto paths = a[0].get<std::vector<std::string>>();
  return footage::delete_clips(paths, roots());
}

json get_network_speed(Api&, const json&) {
  return network_speed_sample([] { return net_stats::net_counters(); });
}

json get_device_mac(Api&, const json&) { return device::device_mac(); }

json get_cpu_core_count(Api&, const json&) { return s3_upload::cpu_core_count(); }

// The page calls this once before the uploads of a batch. The flag is cleared here and not in
// upload_file_bytes(), since a cancel that arrives between two files would otherwise be forgotten
// and the next file would still go out.
json start_upload_batch(Api& api, const json&) {
  api.cancel_flag().clear();
  return nullptr;
}

// Only sets the flag, without waiting for a running upload. It stays set for later uploads until
// the next batch starts.
json cancel_upload(Api& api, const json&) {
  api.cancel_flag().set();
  return nullptr;
}

// A percentage of whole-system load. Anything else would never pass the load gate (below 0) or
// never hold (above 100), and a call parked for good is a thread the page can pile up.
double cpu_limit_arg(const json& v) {
  // The type test comes first, so text such as "50" gets this message instead of the JSON
  // reader's. The range test is written as a negated "inside" because a NaN fails every comparison
  // and is thus refused too; 0 and 100 themselves pass.
  if (!v.is_number() || !(v.get<double>() >= 0 && v.get<double>() <= 100))
    throw ValueError("cpu_limit must be a number from 0 to 100, not " + v.dump());
  return v.get<double>();
}

json upload_file_bytes(Api& api, const json& a) {
  std::string path = text_arg(a[0]);
  std::string url = text_arg(a[1]);
  // The limit is checked before the upload starts, so a bad value costs no file or network access.
  double cpu_limit = cpu_limit_arg(a[2]);
  return s3_upload::upload_file(path, url, api.cancel_flag(), cpu_limit, upload_roots());
}

json open_google_signin(Api&, const json& a) {
  return oauth_bridge::open_google_signin(text_arg(a[0]), a[1].get<double>());
}

json open_apple_signin(Api&, const json& a) {
  return oauth_bridge::open_apple_signin(text_arg(a[0]), a[1].get<double>());
}

json connect_phantom(Api&, const json& a) { return phantom_bridge::connect_wallet(a[0].get<double>()); }

json sign_phantom_transaction(Api&, const json& a) {
  return phantom_bridge::sign_and_send(text_arg(a[0]), text_arg(a[1]), a[2].get<double>());
}

json open_tesla_signin(Api&, const json& a) { return oauth_bridge::open_tesla_signin(text_arg(a[0])); }

// null, or a whole number: a number with a fraction names no attempt.
std::optional<std::int64_t> generation_arg(const json& v) {
  if (v.is_null()) return std::nullopt;
  // The stored JSON type decides, not the value: 2 is accepted, while 2.0 and "2" are refused.
  if (!v.is_number_integer()) throw ValueError("generation must be a whole number or null");
  return v.get<std::int64_t>();
}

json wait_for_tesla_callback(Api&, const json& a) {
  // With no arguments from the page the table supplies 300 and null, so the wait is tied to no
  // particular attempt.
  return oauth_bridge::wait_for_tesla_callback(a[0].get<double>(), generation_arg(a[1]));
}

json wait_for_reset_password_callback(Api&, const json& a) {
  return oauth_bridge::wait_for_reset_password_callback(a[0].get<double>());
}

// The page's own line; a value that is not text is logged in its JSON form. One message stays one
// line in the log whatever it holds.
json log_diag(Api&, const json& a) {
  std::string msg = a[0].is_string() ? a[0].get<std::string>() : a[0].dump();
  oauth_bridge::log("[frontend] " + diag::one_line(msg));
  return nullptr;
}

json log_backend_call(Api&, const json& a) {
  network_log::record(a[0]);
  return nullptr;
}

json get_network_log(Api&, const json&) { return network_log::get_log(); }

json clear_network_log(Api&, const json&) {
  network_log::clear();
  return nullptr;
}

json open_network_log_window(Api& api, const json&) {
  // The toolkit is held as a pointer and may be null. The log window gets this same Api object as
  // its bridge.
  if (!api.toolkit()) throw Error("no window toolkit to open the network log in");
  network_log::open_window(*api.toolkit(), api);
  return nullptr;
}

}  // namespace

// A row reads: name, number of required arguments, defaults for the optional ones after them,
// handler. A handler can therefore rely on required plus defaults.size() arguments. The table is
// built on the first call and shared by all Api objects afterwards; C++ makes that first
// construction safe across threads.
const std::vector<Api::Method>& Api::methods() {
  static const std::vector<Method> table = {
      {"get_upload_history", 0, {}, get_upload_history},
      {"clear_upload_history", 0, {}, clear_upload_history},
      {"record_upload", 1, {}, record_upload},
      {"record_event", 1, {}, record_event},
      {"get_session", 0, {}, get_session},
      {"save_session", 1, {}, save_session},
      {"clear_session", 0, {}, clear_session},
      {"get_deletion_pending", 0, {}, get_deletion_pending},
      {"set_deletion_pending", 1, {}, set_deletion_pending},
      {"clear_deletion_pending", 0, {}, clear_deletion_pending},
      {"get_drives", 0, {}, get_drives},
      {"list_files", 1, {}, list_files},
      {"list_all_files", 1, {}, list_all_files},
      {"is_drive_readable", 1, {}, is_drive_readable},
      {"check_tesla_structure", 1, {}, check_tesla_structure},
      {"scan_footage", 1, {}, scan_footage},
      {"prepare_upload_set", 1, {nullptr}, prepare_upload_set},
      {"list_deletable_footage", 1, {nullptr}, list_deletable_footage},
      {"delete_footage", 1, {}, delete_footage},
      {"get_network_speed", 0, {}, get_network_speed},
      {"get_device_mac", 0, {}, get_device_mac},
      {"get_cpu_core_count", 0, {}, get_cpu_core_count},
      {"start_upload_batch", 0, {}, start_upload_batch},
      {"cancel_upload", 0, {}, cancel_upload},
      {"upload_file_bytes", 2, {s3_upload::DEFAULT_CPU_LIMIT}, upload_file_bytes},
      {"open_google_signin", 1, {180}, open_google_signin},
      {"open_apple_signin", 1, {180}, open_apple_signin},
      {"connect_phantom", 0, {phantom_bridge::DEFAULT_TIMEOUT}, connect_phantom},
      {"sign_phantom_transaction", 2, {phantom_bridge::DEFAULT_TIMEOUT}, sign_phantom_transaction},
      {"open_tesla_signin", 1, {}, open_tesla_signin},
      {"wait_for_tesla_callback", 0, {300, nullptr}, wait_for_tesla_callback},
      {"wait_for_reset_password_callback", 0, {600}, wait_for_reset_password_callback},
      {"log_diag", 1, {}, log_diag},
      {"log_backend_call", 1, {}, log_backend_call},
      {"get_network_log", 0, {}, get_network_log},
      {"clear_network_log", 0, {}, clear_network_log},
      {"open_network_log_window", 0, {}, open_network_log_window},
  };
  return table;
}

std::vector<std::string> Api::method_names() const {
  std::vector<std::string> names;
  for (const auto& m : methods()) names.emplace_back(m.name);
  return names;
}

json Api::call(const std::string& name, const json& args) {
  if (!args.is_array()) throw BridgeCallError(name + "() takes a list of arguments");
  for (const auto& m : methods()) {
    if (name != m.name) continue;
    const std::size_t max = m.required + m.defaults.size();
    if (args.size() < m.required || args.size() > max) {
      // list_files with nothing gives "takes 1 argument but 0 were given", and upload_file_bytes
      // with one gives "takes 2 to 3 arguments but 1 was given". The plural follows the maximum,
      // the verb the number given.
      std::string expected = m.required == max ? std::to_string(max)
                                               : std::to_string(m.required) + " to " + std::to_string(max);
      throw BridgeCallError(name + "() takes " + expected + " argument" + (max == 1 ? "" : "s") + " but " +
                            std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
    }
    json full = args;
    // Defaults are counted from the first optional argument: wait_for_tesla_callback with [60]
    // starts at i = 1 and takes defaults[1], giving [60, null]. Only missing arguments are filled
    // in. An explicit null stays null, so a null cpu_limit is refused by its handler and does not
    // turn into the default.
    for (std::size_t i = args.size(); i < max; ++i) full.push_back(m.defaults[i - m.required]);
    return m.handler(*this, full);
  }
  throw BridgeCallError("no such method: " + name);
}

// True for the one method whose handler does nothing but raise the cancel flag.
bool Api::ends_work_only(const std::string& name) const { return name == "cancel_upload"; }

// These names must be spelled as in the table: a method renamed there but not here would silently
// stop counting as a bounded wait.
bool Api::is_bounded_wait(const std::string& name) const {
  // The Google sign-in is not among them: its three loopback ports already keep it to three.
  static const char* const waits[] = {"open_apple_signin", "wait_for_tesla_callback",
                                      "wait_for_reset_password_callback", "connect_phantom",
                                      "sign_phantom_transaction"};
  return std::find(std::begin(waits), std::end(waits), name) != std::end(waits);
}

// Blocks the calling thread for half a second between two readings and doubles the difference to
// get bytes per second: 1000 then 1600 bytes sent gives 1200. The counters are made signed before
// subtracting, so one that fell from 1600 to 1000 gives -1200 and not a huge unsigned number. The
// reader is a parameter, so other counters can be supplied.
json network_speed_sample(const std::function<net_stats::NetCounters()>& read_counters) {
  json out;
  try {
    auto before = read_counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto after = read_counters();
    // The nominal interval, not the measured one; a counter that went back is not clamped.
    out["upload"] = (static_cast<std::int64_t>(after.sent) - static_cast<std::int64_t>(before.sent)) * 2;
    out["download"] =
        (static_cast<std::int64_t>(after.received) - static_cast<std::int64_t>(before.received)) * 2;
  } catch (const std::exception&) {
    // Starts again from an empty object, so a failure at any point reports zero for both
    // directions and never a mix of measured and default values.
    out = json::object();
    out["upload"] = 0;
    out["download"] = 0;
  }
  return out;
}

}  // namespace core
