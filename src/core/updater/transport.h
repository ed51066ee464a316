// The transport of the update channel: a small document read whole under a byte limit and a
// deadline (the manifest and its signature), and the artifact streamed to the updates folder with
// its signed size and SHA-256 enforced before it gets its final name. Every failure throws;
// the callers turn it into a log line and a normal launch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/fsutil.h"
#include "core/updater/http_stream.h"
#include "core/updater/log.h"

namespace core::updater {

inline constexpr std::size_t FETCH_CHUNK = 65536;               // largest single read of fetch_limited
inline constexpr std::size_t CHUNK = 1048576;                   // largest single read of download
inline constexpr double DOWNLOAD_TIMEOUT = 14400;               // seconds, from just before connecting
inline constexpr double DOWNLOAD_IDLE_TIMEOUT = 60.0;           // seconds, connecting and every wait for data
// The slowest a download may go: fewer bytes than this rate over any window of this length ends it.
// A server that trickles keeps every read alive and would otherwise hold the start, under a
// progress window with no way out, until the total deadline; 16 KiB/s still brings 225 MiB
// (236 MB) within that deadline (a 240 MB build would take 14,648 s, past it).
inline constexpr double DOWNLOAD_RATE_WINDOW = 60.0;            // seconds
inline constexpr std::uint64_t DOWNLOAD_MIN_RATE = 16384;       // bytes per second
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 2147483648;  // largest signed size accepted
inline constexpr const char* ARTIFACT_USER_AGENT = "Korrin";
inline constexpr const char* UPDATES_DIR = "updates";  // in the data folder
inline constexpr const char* PART_SUFFIX = ".part";

// The whole body of a GET of `url` sent with User-Agent `ua`: at most `byte_limit` bytes, every
// wait at most `idle_timeout` seconds, nothing after the monotonic() instant `deadline`.
// Throws UpdateError "update fetch exceeded its total deadline" (also before connecting when the
// deadline has passed) or "update fetch exceeded its <limit>-byte limit"; HttpClientError as it
// comes. Any thread.
std::string fetch_limited(const std::string& url, const std::string& ua, std::size_t byte_limit,
                          double deadline, double idle_timeout);

// The artifact's file name: the last "/" segment of `url` before its first "?".
std::string artifact_name(std::string_view url);

// Called after each chunk is written and hashed: bytes so far, signed size.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How long a download may take, and how slow it may go; tests shorten them.
struct DownloadTiming {
  double total = DOWNLOAD_TIMEOUT;
  double idle = DOWNLOAD_IDLE_TIMEOUT;
  double rate_window = DOWNLOAD_RATE_WINDOW;
  std::uint64_t min_rate = DOWNLOAD_MIN_RATE;
};

// A verified artifact: its final path, a descriptor on the very file that was written and
// hashed, kept open through the rename, and the signed SHA-256 its bytes had. Whatever later
// takes the path's place (the updates folder is only as safe as its owner keeps it), the
// descriptor still reads that file; whoever may write the file itself could still change its
// bytes, which the SHA-256 tells.
struct VerifiedArtifact {
  std::string path;
  fsutil::Fd fd;       // readable, at the end of the file
  std::string sha256;  // lower-case hex
};

// Streams the artifact at `url` into a new file <data folder>/updates/<name>.part.tmp.<random>
// (fsutil::create_temporary, 0600), hashing it as it arrives, and renames it to <name> once the
// byte count equals `size` and the SHA-256 equals `sha256` (any letter case). Partial files that
// killed downloads left are removed first. Returns the final path with the file's descriptor and
// the SHA-256, and logs "downloaded ...". Refuses (UpdateError "refusing to update: ...", before any request)
// when the data folder (a link to a folder followed, with the way to it) or its updates folder is
// not this user's alone (fsutil::folder_and_way_not_ours_reason, fsutil::not_ours_reason).
// Throws UpdateError with the refusal's text ("artifact download too slow: ..." when fewer than
// timing.min_rate bytes a second arrived over some timing.rate_window seconds), HttpClientError and
// core::OSError as they come; after the signed-size test every failure removes the .part file first
// (a failed removal is what is thrown then). Blocks; any thread, one download per name at a time.
VerifiedArtifact download(const std::string& url, const std::string& sha256, std::int64_t size,
                          const Progress& on_progress = {}, const DownloadTiming& timing = {});

}  // namespace core::updater
