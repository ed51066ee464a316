#include "core/deletion_pending.h"

#include <cstdint>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/record_lock.h"
#include "core/text.h"

namespace core::deletion_pending {
namespace {

std::mutex g_lock;
Clock g_clock;  // under g_lock; empty: the wall clock

// The time now, as the flag is stamped and aged. g_lock is held.
double now() { return g_clock ? g_clock() : text::epoch_seconds_now(); }

// The data folder is created (not its parents) before the path is handed out.
std::string flag_path() { return paths::data_file(FILE_NAME); }

json read_flag(const std::string& path) {
  try {
    // Never through a link; the user name the page set has no bound of its own.
    return json_text::parse(fsutil::read_regular_file(path, SIZE_MAX));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string written_form(const json& username, double at) {
  json flag = json::object();
  flag["username"] = username;
  flag["at"] = at;
  return json_text::dump(flag);
}

json get_deletion_pending() {
  std::lock_guard<std::mutex> lock(g_lock);
  try {
    const std::string path = flag_path();
    // Under the lock between processes as well: a flag another instance sets between this read
    // and the deletion of an expired one must not go with it.
    const fsutil::Fd held = record_lock::hold(path);
    const json flag = read_flag(path);
    if (!flag.is_object()) return nullptr;
    auto user = flag.find("username");
    if (user == flag.end() || !user->is_string() || user->get_ref<const std::string&>().empty()) return nullptr;
    auto at = flag.find("at");
    // A time stamp in the future counts as fresh. Booleans are no time stamp.
    if (at == flag.end() || !at->is_number() || now() - at->get<double>() >= EXPIRY_SECONDS) {
      ::unlink(path.c_str());  // a failure leaves the file for the next read
      return nullptr;
    }
    json out = json::object();
    out["username"] = *user;
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void set_deletion_pending(const json& username) {
  std::lock_guard<std::mutex> lock(g_lock);
  try {
    const std::string path = flag_path();
    const fsutil::Fd held = record_lock::hold(path);
    fsutil::write_file_atomic(path, written_form(username, now()));
  } catch (const std::exception&) {
  }
}

void clear_deletion_pending() {
  std::lock_guard<std::mutex> lock(g_lock);
  try {
    const std::string path = flag_path();
    const fsutil::Fd held = record_lock::hold(path);
    ::unlink(path.c_str());
  } catch (const std::exception&) {
  }
}

Clock set_clock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_lock);
  return std::exchange(g_clock, std::move(clock));
}

}  // namespace core::deletion_pending
