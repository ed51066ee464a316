#include "core/updater/transport.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/digest.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"

namespace core::updater {
namespace {

constexpr const char* FETCH_DEADLINE = "update fetch exceeded its total deadline";
constexpr const char* DOWNLOAD_DEADLINE = "artifact download exceeded its total deadline";
constexpr const char* DOWNLOAD_TOO_SLOW = "artifact download too slow";

// A base-10 Content-Length; nullopt when it is anything else or does not fit.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The partial file: a new file of a fresh name "<path>.tmp.<random>", so nothing planted at a
// name (a link, a hard link to a file of the user's) is ever written through; written whole,
// closed on every path. Opened for reading too, so the file that was hashed can be read again
// without its name.
class PartFile {
 public:
  explicit PartFile(const std::string& path) : fd_(fsutil::create_temporary(path, O_RDWR, 0600, path_)) {}
  const std::string& path() const { return path_; }

  void write(const char* data, std::size_t n) {
    if (!fsutil::write_all(fd_.get(), std::string_view(data, n)))
      throw OSError::from_errno(errno, "cannot write " + text::quoted(path_));
  }
  // Closes the file and returns another descriptor on it.
  fsutil::Fd close() {
    fsutil::Fd kept(::dup(fd_.get()));
    if (!kept.valid()) throw OSError::from_errno(errno, "cannot keep " + text::quoted(path_) + " open");
    if (fd_.close() != 0) throw OSError::from_errno(errno, "cannot write " + text::quoted(path_));
    return kept;
  }

 private:
  std::string path_;
  fsutil::Fd fd_;
};

// Reads the body into `part` chunk by chunk under the deadline and the signed size, hashing each
// chunk as it is written. Returns the byte count.
std::uint64_t receive(HttpStream& stream, PartFile& part, digest::Sha256& hash, std::uint64_t size,
                      double deadline, const Progress& on_progress) {
  std::vector<char> chunk(CHUNK);
  std::uint64_t done = 0;
  for (;;) {
    if (deadline - monotonic() <= 0) throw UpdateError(DOWNLOAD_DEADLINE);
    // One byte more than is still expected, so an overrun shows without reading further.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - done + 1));
    std::size_t n = stream.read(chunk.data(), want);
    if (monotonic() > deadline) throw UpdateError(DOWNLOAD_DEADLINE);
    if (n == 0) return done;
    done += n;
    if (done > size) throw UpdateError("artifact exceeded its signed size");
    part.write(chunk.data(), n);
    hash.update({chunk.data(), n});
    if (on_progress) on_progress(done, size);
  }
}

}  // namespace

std::string fetch_limited(const std::string& url, const std::string& ua, std::size_t byte_limit,
                          double deadline, double idle_timeout) {
  if (deadline - monotonic() <= 0) throw UpdateError(FETCH_DEADLINE);
  HttpStream stream(url, ua, {idle_timeout, deadline, FETCH_DEADLINE, 2 * FETCH_CHUNK, {}});  // no minimum rate
  std::string body;
  std::vector<char> chunk(FETCH_CHUNK);
  for (;;) {
    if (deadline - monotonic() <= 0) throw UpdateError(FETCH_DEADLINE);
    std::size_t n = stream.read(chunk.data(), std::min(FETCH_CHUNK, byte_limit + 1 - body.size()));
    if (monotonic() > deadline) throw UpdateError(FETCH_DEADLINE);
    if (n == 0) {
      stream.close();
      return body;
    }
    body.append(chunk.data(), n);
    if (body.size() > byte_limit)
      throw UpdateError("update fetch exceeded its " + std::to_string(byte_limit) + "-byte limit");
  }
}

std::string artifact_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find('?'));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

VerifiedArtifact download(const std::string& url, const std::string& sha256, std::int64_t size,
                          const Progress& on_progress, const DownloadTiming& timing) {
  // What lands in the updates folder is installed and run, so another user who may write there
  // could swap their own archive in once its hash has been checked.
  const std::string data_dir = paths::data_dir();
  if (auto why = fsutil::folder_and_way_not_ours_reason(data_dir))
    throw UpdateError("refusing to update: the data folder " + *why);
  const std::string dir = fsutil::join(data_dir, UPDATES_DIR);
  fsutil::make_dirs(dir, 0700);
  if (auto why = fsutil::not_ours_reason(dir)) throw UpdateError("refusing to update: the updates folder " + *why);
  const std::string name = artifact_name(url);
  // The name becomes a path in our folder: one that names the folder or its parent is no file.
  if (name.empty() || name == "." || name == "..") throw UpdateError("artifact URL names no file: " + url);
  if (size < 1 || size > MAX_ARTIFACT_BYTES) throw UpdateError("artifact has an invalid signed size");
  const auto signed_size = static_cast<std::uint64_t>(size);
  const std::string final_path = fsutil::join(dir, name);
  const std::string part_stem = final_path + PART_SUFFIX;

  // What killed downloads left: every earlier partial file, whatever its artifact, and one at
  // the plain name that earlier builds wrote. Names only; a link goes, not what it leads to.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  fsutil::remove_stale_temporaries(dir, now);
  ::unlink(part_stem.c_str());

  digest::Sha256 hash;
  std::uint64_t done = 0;
  fsutil::Fd written;
  std::string part_path;  // once the partial file exists
  const double deadline = monotonic() + timing.total;
  try {
    HttpStream stream(url, ARTIFACT_USER_AGENT,
                      {std::min(timing.idle, timing.total), deadline, DOWNLOAD_DEADLINE, 2 * CHUNK,
                       {timing.rate_window, timing.min_rate, DOWNLOAD_TOO_SLOW}});
    if (auto announced = stream.header("Content-Length"); announced && !announced->empty()) {
      auto length = parse_length(*announced);
      if (!length) throw UpdateError("invalid artifact Content-Length");
      if (*length != signed_size)
        throw UpdateError("artifact Content-Length " + std::to_string(*length) +
                          " does not match signed size " + std::to_string(signed_size));
    }
    PartFile part(part_stem);
    part_path = part.path();
    done = receive(stream, part, hash, signed_size, deadline, on_progress);
    written = part.close();
    stream.close();
    if (done != signed_size)
      throw UpdateError("artifact ended at " + std::to_string(done) + " bytes, expected signed size " +
                        std::to_string(signed_size));
    const std::string got = hash.hex();
    if (got != text::ascii_lower(sha256))
      throw UpdateError("SHA-256 mismatch: expected " + sha256 + ", got " + got);
    if (::rename(part_path.c_str(), final_path.c_str()) != 0)
      throw OSError::from_errno(errno, "cannot rename " + text::quoted(part_path));
  } catch (...) {
    if (!part_path.empty() && ::unlink(part_path.c_str()) != 0 && errno != ENOENT)
      throw OSError::from_errno(errno, "cannot remove " + text::quoted(part_path));
    throw;
  }
  log("downloaded " + name + " (" + std::to_string(done) + " bytes, hash verified)");
  return {final_path, std::move(written), text::ascii_lower(sha256)};
}

}  // namespace core::updater
