/*
 * Turns errno values and caught exceptions into uniform text, with kind_of supplying the name that
 * repr puts before the quoted message.
 */
#include "core/errors.h"

#include <cstring>
#include <new>
#include <system_error>

#include "core/text.h"

namespace core {

OSError OSError::from_errno(int err, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return OSError(err, msg);
}

std::string kind_of(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  // Also catches std::filesystem::filesystem_error, which derives from system_error.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
  return "RuntimeError";
}

std::string repr(const std::exception& e) {
  try {
    // Building this text allocates, so it can throw itself; the handler then answers with a fixed
    // text.
    return kind_of(e) + "(" + text::quoted(e.what()) + ")";
  } catch (...) {
    return "Error()";
  }
}

}  // namespace core
