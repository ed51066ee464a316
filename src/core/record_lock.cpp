/*
 * Locks the file beside a record and hands the descriptor to the caller, turning a failure into an
 * empty one so that the caller can go on.
 */
#include "core/record_lock.h"

#include <atomic>

#include "core/diag.h"
#include "core/errors.h"

namespace core::record_lock {

std::string lock_path(const std::string& record_path) { return record_path + SUFFIX; }

fsutil::Fd hold(const std::string& record_path) {
  static std::atomic<bool> said{false};
  try {
    return fsutil::lock_file(lock_path(record_path));
  } catch (const std::exception& e) {
    // exchange sets the flag and reads its old value in one step, so threads failing together log
    // one line.
    if (!said.exchange(true))
      diag::write_tagged("records", "records are written without a lock between processes here (" + repr(e) +
                                        "); a change that another instance sharing this home makes at the same "
                                        "time may be lost");
  }
  return fsutil::Fd();
}

}  // namespace core::record_lock
