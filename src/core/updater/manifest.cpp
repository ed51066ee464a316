#include "core/updater/manifest.h"

#include <cstdlib>

#include "core/base64.h"
#include "core/ed25519_verify.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/record_lock.h"
#include "core/text.h"
#include "core/updater/log.h"
#include "core/updater/pinned_key.h"
#include "core/updater/transport.h"

namespace core::updater {
namespace {

using json = nlohmann::json;

// The marks of three environments take well under this; a larger file is not one we wrote.
constexpr std::size_t MAX_UPDATE_STATE_BYTES = 4096;

// The values that count as "nothing" where the manifest may leave a member empty: null, false,
// zero, empty text, an empty list or object.
bool is_empty_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>() == 0;
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

// An integer (never a truth value or a number with a fraction or exponent) of at least 1.
std::optional<std::uint64_t> positive_integer(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u >= 1 ? std::optional(u) : std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i >= 1 ? std::optional(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  return std::nullopt;
}

bool is_environment(const std::string& name) {
  for (const auto& [env, url] : UPDATE_BASE_URLS)
    if (name == env) return true;
  return false;
}

// The member `key` of an object, or a null value when it is absent.
const json& member(const json& object, const char* key) {
  static const json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// The text member `key` of a manifest entry. Throws KeyError when absent, TypeError otherwise.
std::string text_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) throw KeyError(key);
  if (!it->is_string()) throw TypeError(std::string("update manifest entry's ") + key + " is not text");
  return it->get<std::string>();
}

// The detached signature: fetched under the same deadline, stripped of surrounding ASCII white
// space, decoded as strict base64. nullopt (logged) on any failure.
std::optional<std::string> fetch_signature(const std::string& url, const std::string& ua, double deadline) {
  try {
    std::string body = fetch_limited(url, ua, MAX_SIGNATURE_BYTES, deadline, CHECK_TIMEOUT);
    return base64::decode_strict(text::strip_ascii(body));
  } catch (const std::exception& e) {
    log("update manifest signature could not be fetched/decoded (" + repr(e) +
        ") \xE2\x80\x94 treating as no update");
    return std::nullopt;
  }
}

json parse_manifest(const std::string& raw) {
  if (!text::is_valid_utf8(raw)) throw UnicodeDecodeError("the update manifest is not valid UTF-8");
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
    throw JSONDecodeError("the update manifest begins with a byte-order mark");
  // Text that is not JSON, nests too deep or holds a number no double can: JSONDecodeError.
  json manifest = json_text::parse<json>(raw);
  if (!manifest.is_object()) throw TypeError("the update manifest is not a JSON object");
  return manifest;
}

}  // namespace

nlohmann::ordered_json UpdateOffer::to_json() const {
  nlohmann::ordered_json o;
  o["version"] = version;
  o["url"] = url;
  o["sha256"] = sha256;
  o["size"] = size;
  return o;
}

std::string manifest_key_for(const std::string& os_key, const std::string& machine) {
  if (os_key == "mac") return "mac-" + machine;
  if (os_key == "win") return "win64";
  return "linux";
}

std::string manifest_key() { return manifest_key_for(platform_key(), machine()); }

std::string check_user_agent(const std::string& version) {
  return "Korrin/" + version + " (" + platform_key() + "; " + machine() + ")";
}

std::string base_url(const std::string& environment) {
  const char* override_url = std::getenv(UPDATE_URL_VARIABLE);
  if (override_url && *override_url) return override_url;
  const std::string name = environment.empty() ? env::current_env() : environment;
  for (const auto& [env, url] : UPDATE_BASE_URLS)
    if (name == env) return url;
  throw KeyError(name);
}

std::string update_state_path() { return fsutil::join(paths::data_dir(), UPDATE_STATE_NAME); }

std::map<std::string, std::uint64_t> load_update_state() {
  try {
    json state = json_text::parse<json>(fsutil::read_regular_file(update_state_path(), MAX_UPDATE_STATE_BYTES));
    if (!state.is_object()) return {};
    std::map<std::string, std::uint64_t> marks;
    for (const auto& [name, value] : state.items()) {
      auto mark = positive_integer(value);
      // One bad member discards every mark: the file is not ours as we wrote it.
      if (!is_environment(name) || !mark) return {};
      marks[name] = *mark;
    }
    return marks;
  } catch (...) {
    return {};
  }
}

void write_update_state(const std::map<std::string, std::uint64_t>& state) {
  const std::string path = update_state_path();
  fsutil::make_dirs(fsutil::dirname(path), 0700);
  std::string text = "{";
  for (const auto& [name, mark] : state) {  // std::map: keys in sorted order
    if (text.size() > 1) text += ", ";
    text += json(name).dump(-1, ' ', true) + ": " + std::to_string(mark);
  }
  text += "}";
  fsutil::write_file_atomic(path, text, 0600);
}

bool accept_manifest_sequence(const std::string& environment, const json& sequence) {
  auto seq = positive_integer(sequence);
  if (!seq) {
    log("update manifest has an invalid or missing sequence \xE2\x80\x94 refusing");
    return false;
  }
  // Another instance sharing this home may raise a mark between the read and the rewrite: both
  // happen under the marks' lock between processes, and the marks are read afresh under it. The
  // folder first, so the lock file can be made there; a folder that cannot be made fails the
  // write below, as it did without the lock.
  fsutil::Fd held;
  try {
    const std::string path = update_state_path();
    fsutil::make_dirs(fsutil::dirname(path), 0700);
    held = record_lock::hold(path);
  } catch (const std::exception&) {
  }
  auto state = load_update_state();
  auto previous = state.find(environment);
  if (previous != state.end() && *seq < previous->second) {
    log("update manifest sequence " + std::to_string(*seq) + " is older than accepted sequence " +
        std::to_string(previous->second) + " for " + environment + " \xE2\x80\x94 refusing replay");
    return false;
  }
  if (previous == state.end() || *seq > previous->second) {
    state[environment] = *seq;
    write_update_state(state);
  }
  return true;
}

std::optional<UpdateOffer> check(const std::string& version) {
  const std::string environment = env::current_env();
  const std::string base = base_url(environment);
  const std::string ua = check_user_agent(version);
  const double deadline = monotonic() + CHECK_TIMEOUT;
  const std::string manifest_url = base + "/" + MANIFEST_NAME;
  const std::string raw = fetch_limited(manifest_url, ua, MAX_MANIFEST_BYTES, deadline, CHECK_TIMEOUT);

  // Authenticity before parsing: not one byte of an unsigned manifest is read as JSON.
  auto signature = fetch_signature(manifest_url + ".sig", ua, deadline);
  if (!signature) return std::nullopt;
  if (!ed25519_verify::verify(manifest_pubkey(), raw, *signature)) {
    log("update manifest signature INVALID \xE2\x80\x94 refusing (possible tampered/unsigned manifest)");
    return std::nullopt;
  }

  const json manifest = parse_manifest(raw);
  // Every accepted signed manifest moves the mark, whether or not it offers this machine anything.
  if (!accept_manifest_sequence(environment, member(manifest, "sequence"))) return std::nullopt;

  const json& platforms = member(manifest, "platforms");
  if (is_empty_value(platforms)) return std::nullopt;
  if (!platforms.is_object()) throw TypeError("update manifest platforms is not an object");
  const json& entry = member(platforms, manifest_key().c_str());
  if (is_empty_value(entry)) return std::nullopt;
  if (!entry.is_object())
    throw TypeError("update manifest entry for " + manifest_key() + " is not an object");

  const json& size = member(entry, "size");
  auto signed_size = positive_integer(size);
  if (!signed_size || *signed_size > static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES)) {
    log("update manifest artifact size is invalid or exceeds the safety limit");
    return std::nullopt;
  }
  const json& offered = member(entry, "version");
  if (offered.is_string() && offered.get<std::string>() == version) return std::nullopt;

  UpdateOffer offer;
  offer.version = text_member(entry, "version");
  offer.url = base + "/" + text_member(entry, "file");
  offer.sha256 = text_member(entry, "sha256");
  offer.size = static_cast<std::int64_t>(*signed_size);
  return offer;
}

}  // namespace core::updater
