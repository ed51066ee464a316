// The update check: asks the channel of this build's environment whether another build is
// published for this machine. The manifest's exact bytes are verified against the pinned key
// before any of them is parsed; a signed sequence number per environment, kept in
// update_state.json, refuses a replayed older manifest; versions are compared for equality only.
//
// Manifest (UTF-8 JSON, no byte-order mark, at most MAX_MANIFEST_BYTES):
//   {"sequence": <integer >= 1>, "platforms": {<manifest key>: {"version": text, "file": text,
//    "sha256": hex text, "size": <integer 1..MAX_ARTIFACT_BYTES>}}}; other keys are ignored.
// Signature: <manifest>.sig, the padded standard base64 of the 64-byte Ed25519 signature.
// Replay state: {"dev": n, "prod": n, "stage": n} (keys sorted, ", " and ": ", no line end), 0600.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace core::updater {

inline constexpr const char* MANIFEST_NAME = "korrin-manifest.json";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr double CHECK_TIMEOUT = 2.0;  // seconds, for both fetches together
inline constexpr const char* UPDATE_URL_VARIABLE = "KORRIN_UPDATE_URL";
inline constexpr const char* UPDATE_STATE_NAME = "update_state.json";

// The update channel of each build environment: an https origin, no path, no trailing "/". The
// hosts stand under the reserved .example domain until the channel's own hosts are set here, so
// no build can ever ask a stranger's server for its manifest.
inline constexpr std::array<std::pair<const char*, const char*>, 3> UPDATE_BASE_URLS = {{
    {"dev", "https://updates-dev.pellam-desktop.example"},
    {"stage", "https://updates-stage.pellam-desktop.example"},
    {"prod", "https://updates.pellam-desktop.example"},
}};

// A different build published for this machine. Keys in this order when written as JSON.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateOffer&) const = default;
};

// The offer for this machine when the channel publishes a build whose version differs from
// `version`; nullopt when there is none or the channel cannot be trusted (each refusal logged).
// Throws on an invalid build environment, a failed manifest fetch, a manifest that is not UTF-8
// JSON with an object at the top, a mark that cannot be stored, and an entry of the wrong shape.
// Blocks up to CHECK_TIMEOUT on the network; one process at a time (the single-instance lock).
std::optional<UpdateOffer> check(const std::string& version);

// This machine's key in the manifest's platforms: "mac-<architecture>", "win64" or "linux".
std::string manifest_key();
std::string manifest_key_for(const std::string& os_key, const std::string& machine);

// "Korrin/<version> (<OS key>; <architecture>)", the User-Agent of both fetches.
std::string check_user_agent(const std::string& version);

// KORRIN_UPDATE_URL verbatim when set and not empty; else the channel of `environment`, or of
// env::current_env() when it is empty. Throws core::KeyError for an unknown environment.
std::string base_url(const std::string& environment = "");

// <data folder>/update_state.json.
std::string update_state_path();

// The stored marks; empty when the file is missing, unreadable, not JSON, not an object, or holds
// any member other than "dev"/"stage"/"prod" with an integer >= 1. Never throws.
std::map<std::string, std::uint64_t> load_update_state();

// Stores the marks through a temporary file of a fresh name and a rename, mode 0600. Throws
// core::OSError.
void write_update_state(const std::map<std::string, std::uint64_t>& state);

// Whether a manifest with this `sequence` (null when absent) may be used in `environment`; raises
// the stored mark when it is higher. The marks are read and rewritten under their lock between
// processes (core/record_lock). Refusals are logged. Throws when the mark cannot be stored.
bool accept_manifest_sequence(const std::string& environment, const nlohmann::json& sequence);

}  // namespace core::updater
