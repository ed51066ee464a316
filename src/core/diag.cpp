#include "core/diag.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "core/text.h"

namespace core::diag {
namespace {

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

// Each line break of the message becomes the system's line end.
std::string with_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\n')
      out += LINE_END;
    else
      out += c;
  }
  return out;
}

void append_line(std::string_view tag, std::string_view message) {
  try {
    const std::string path = log_path();
    std::string line = format_line(tag, logsafe::redact(message), std::time(nullptr));
    line = with_line_ends(line);
    line += LINE_END;
    // Created 0600 from its first byte; O_APPEND keeps concurrent writers' lines whole.
    const fsutil::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::fchmod(fd.get(), 0600);
  } catch (...) {
    // A line that cannot be written is lost; logging never fails its caller.
  }
}

}  // namespace

std::string log_path() {
  const std::string path = paths::diag_log_path();
  const std::string dir = fsutil::dirname(path);
  fsutil::make_dirs(dir, 0700);
#ifndef _WIN32
  ::chmod(dir.c_str(), 0700);
#endif
  return path;
}

std::string format_line(std::string_view tag, std::string_view message, long long now) {
  std::string line = text::local_timestamp(static_cast<std::time_t>(now));
  line += "  ";
  if (!tag.empty()) {
    line += '[';
    line += tag;
    line += "] ";
  }
  line += message;
  return line;
}

void write(std::string_view message) { append_line({}, message); }

void write_tagged(std::string_view tag, std::string_view message) { append_line(tag, message); }

void scrub_existing_log() {
  try {
    const std::string path = log_path();
    std::string bytes = fsutil::read_file(path);
    if (!text::is_valid_utf8(bytes)) return;
    const std::string text = text::universal_newlines(bytes);
    std::string scrubbed = logsafe::redact(text);
    if (scrubbed == text) return;
    fsutil::write_file_atomic(path, with_line_ends(scrubbed), 0600);
  } catch (...) {
    // Start-up goes on with the log as it was.
  }
}

}  // namespace core::diag
