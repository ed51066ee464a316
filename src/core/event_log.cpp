#include "core/event_log.h"

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"

namespace core::event_log {

std::string log_path() { return fsutil::join(paths::data_dir(), FILE_NAME); }

std::string line_for(const json& event, std::chrono::system_clock::time_point now) {
  if (!event.is_object()) throw ValueError("an event must be an object");
  json line = json::object();
  line["at"] = text::local_iso_timestamp(now);
  // The event's own "at" takes the stamp's place and keeps it first.
  for (auto it = event.begin(); it != event.end(); ++it) line[it.key()] = it.value();
  return json_text::dump(line);
}

void record(const json& event) {
  try {
    const std::string path = log_path();
    // Every time, so the log comes back after its folder was removed.
    fsutil::make_dirs(fsutil::dirname(path), 0700);
    std::string line = line_for(event, std::chrono::system_clock::now());
    line += '\n';
    fsutil::append_file(path, line);
  } catch (const std::exception&) {
    // Recording never disturbs the flow it narrates.
  }
}

}  // namespace core::event_log
