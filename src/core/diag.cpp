#include "core/diag.h"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// Each line break of the message becomes the system's line end (the text itself where that is a
// line feed: the start-up scrub hands over the whole log).
std::string with_line_ends(std::string text) {
  if (LINE_END == "\n") return text;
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

// Cuts the log down to its newest KEEP_LOG_BYTES, starting at a whole line, through a temporary
// file and a rename. A line another writer appends while this runs may be lost with the old file;
// that is the price of a bounded log without a lock between processes.
void trim(const std::string& path) {
  const std::string bytes = fsutil::read_regular_file(path, SIZE_MAX);
  if (bytes.size() <= MAX_LOG_BYTES) return;  // another writer trimmed it already
  size_t from = bytes.size() - KEEP_LOG_BYTES;
  const size_t nl = bytes.find('\n', from);
  from = nl == std::string::npos ? bytes.size() : nl + 1;
  fsutil::write_file_atomic(path, std::string_view(bytes).substr(from), 0600);
}

void append_line(std::string_view tag, std::string_view message) {
  try {
    const std::string path = log_path();
    std::string line = with_line_ends(format_line(tag, clean_message(message), std::time(nullptr)));
    line += LINE_END;
    // Created 0600 from its first byte; O_APPEND keeps concurrent writers' lines whole. Never a
    // link or a file of several names: the mode below is set on the file we write, only on ours.
    const fsutil::Fd fd = fsutil::open_for_append(path, 0600);
    try {
      fsutil::append_whole(fd.get(), line, path);  // a line cut short (a full disk) is taken back
    } catch (const std::exception&) {
    }
    ::fchmod(fd.get(), 0600);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > MAX_LOG_BYTES) trim(path);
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
  // Only a folder of ours is made private: a link at the folder's name must not have us change
  // the mode of another user's folder.
  const fsutil::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (folder.valid() && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(folder.get(), 0700);
#endif
  return path;
}

std::string clean_message(std::string_view message) {
  // Decoded first, so the file stays UTF-8 and the start-up scrub can always read it; escaped
  // before masking, so an escaped control character can only lengthen a masked value. A secret
  // under percent escapes (a callback URL on the command line) is masked too.
  std::string text = logsafe::redact_through_escapes(text::escape_controls(text::decode_utf8_replace(message), true));
  if (text.size() <= MAX_MESSAGE_BYTES) return text;
  size_t cut = MAX_MESSAGE_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += " [... " + std::to_string(left_out) + " more bytes not logged]";
  return text;
}

std::string one_line(std::string_view text) { return text::escape_controls(text::decode_utf8_replace(text), false); }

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
    // Not through a link; no bound of its own (an older build's log may be of any size).
    std::string text = fsutil::read_regular_file(path, SIZE_MAX);
    if (!text::is_valid_utf8(text)) return;
    if (text.find('\r') != std::string::npos) text = text::universal_newlines(text);
    // A log that holds nothing to mask is never rewritten.
    if (!logsafe::redact_in_place(text)) return;
    fsutil::write_file_atomic(path, with_line_ends(std::move(text)), 0600);
  } catch (...) {
    // Start-up goes on with the log as it was.
  }
}

}  // namespace core::diag
