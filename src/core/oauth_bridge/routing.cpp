// The shared core of the sign-in flows: the module's log writer, callback parameters, the percent
// normalisation of reset and Tesla URLs, the three slots and the router that fills them.
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/diag.h"
#include "core/errors.h"
#include "core/logsafe.h"
#include "core/numfmt.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/text.h"

namespace core::oauth_bridge {
namespace {

constexpr const char* TAG = "oauth_bridge";
constexpr std::string_view APPLE_PREFIX = "signinwithapple://";
constexpr std::string_view APP_OPEN_PREFIX = "pellam://app-open";

// A text shorter than the prefix compares unequal, since substr stops at its end. Letter case
// counts.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The host name of a URL, lower-cased: between "//" and the next "/", "?" or "#", without user
// information, port or IPv6 brackets; empty when the URL names none.
std::string url_host(std::string_view url) {
  std::size_t colon = url.find(':');
  // A colon without "//" right after it, as in "mailto:x", means no host. The match also
  // guarantees that colon + 3 is still within the text.
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return "";
  std::string_view rest = url.substr(colon + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    std::size_t close = netloc.find(']');
    // For "[::1]:80" the bracket closes at 4, so three characters from 1 on give "::1". Without a
    // closing bracket the whole rest is taken.
    return text::ascii_lower(netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return text::ascii_lower(netloc.substr(0, netloc.find(':')));
}

// A host matches a pattern by being equal to it or a subdomain of it. The dot is required:
// "example.com" takes "login.example.com" but not "badexample.com". Hosts come in lower-cased, so
// patterns must be lower-case too. An empty list matches nothing.
bool host_matches(const std::string& host, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (host == p) return true;
    if (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0 &&
        host[host.size() - p.size() - 1] == '.')
      return true;
  }
  return false;
}

std::mutex g_focus_mu;
FocusSource g_focus_source;

// A slot holds one URL: a second delivery replaces the first, whether or not a wait had taken it.
void deliver(detail::CallbackSlot& slot, const std::string& url, const char* prefix) {
  {
    // URL and event change together: a clear between the two steps could otherwise leave a set
    // event with no URL, or a stored URL that no waiter is told of.
    std::lock_guard<std::mutex> lock(slot.lock);
    slot.url = url;
    slot.taken = false;
    slot.event.set();
  }
  // Logged after the lock is released, so that writing the line holds up no wait on the slot.
  log(prefix + text::quoted(url));
}

}  // namespace

namespace detail {

CallbackSlot& apple_slot() {
  static CallbackSlot slot;
  return slot;
}
CallbackSlot& reset_password_slot() {
  static CallbackSlot slot;
  return slot;
}
CallbackSlot& tesla_slot() {
  static CallbackSlot slot;
  return slot;
}
std::atomic<std::int64_t>& tesla_generation() {
  static std::atomic<std::int64_t> generation{0};
  return generation;
}

void reset_for_tests() {
  for (CallbackSlot* slot : {&apple_slot(), &reset_password_slot(), &tesla_slot()}) {
    std::lock_guard<std::mutex> lock(slot->lock);
    slot->url.reset();
    slot->taken = false;
    slot->event.clear();
  }
  // The loop has released this lock by now, so taking it again cannot deadlock; the counter
  // changes only under it.
  std::lock_guard<std::mutex> lock(tesla_slot().lock);
  tesla_generation() = 0;
}

std::string seconds_text(double seconds) {
  // Whole numbers lose their fraction: 180.0 goes to the integer form, 2.5 to the shortest one.
  // The finite and 1e15 tests come before the cast, which is undefined for a value that int64
  // cannot hold.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return numfmt::integer(static_cast<std::int64_t>(seconds));
  return numfmt::shortest(seconds);
}

}  // namespace detail

void log(std::string_view msg) {
  try {
    // A secret can arrive percent-encoded (an Apple URL is logged exactly as received).
    const std::string line = logsafe::redact_through_escapes(msg);
    std::string printed = "[oauth_bridge] " + line + "\n";
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    diag::write_tagged(TAG, line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

// No value means that the host was refused; an empty object means that it passed but no listed
// parameter was found. Values are stored as they stand in the URL, not percent-decoded, and the
// last of several with the same name wins.
std::optional<json> extract_redirect_params(std::string_view url,
                                            const std::optional<std::vector<std::string>>& host_patterns) {
  if (host_patterns && !host_matches(url_host(url), *host_patterns)) return std::nullopt;
  json params = json::object();
  std::size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    bool matched = false;
    if (c == '?' || c == '&' || c == '#') {
      for (const char* name : PARAM_NAMES) {
        std::string_view n(name);
        // Skips the delimiter, the name and "=": with the delimiter at 10 and a four-letter name,
        // "=" is at 15 and the value starts at 16. The size test has to come before url[value_at -
        // 1] is read.
        std::size_t value_at = i + 1 + n.size() + 1;
        if (url.substr(i + 1, n.size()) != n || value_at > url.size() || url[value_at - 1] != '=') continue;
        std::size_t end = url.find_first_of("&#", value_at);
        if (end == std::string_view::npos) end = url.size();
        // An empty value counts as absent, so callers testing with contains() never see one.
        if (end == value_at) continue;
        params[name] = std::string(url.substr(value_at, end - value_at));
        // Stops on the delimiter, not past it, because that same "&" or "#" opens the next
        // parameter.
        i = end;
        matched = true;
        break;
      }
    }
    if (!matched) ++i;
  }
  return params;
}

json result_from_url(std::string_view url) {
  json params = extract_redirect_params(url, std::nullopt).value_or(json::object());
  json result = json::object();
  // An error wins over whatever other parameters came with it, and those are dropped.
  if (params.contains("error")) {
    result["ok"] = false;
    result["error"] = params["error"];
  } else if (params.empty()) {
    result["ok"] = false;
    result["error"] = "no params in callback";
  } else {
    result["ok"] = true;
    result["params"] = std::move(params);
  }
  return result;
}

// Decodes until nothing changes or max_passes is used up: "%2526" becomes "%26", then "&". Each
// pass can bring out new delimiters, so parameters are to be looked for only afterwards.
std::string normalize_percent_encoding(std::string_view url, int max_passes) {
  std::string current(url);
  for (int pass = 0; pass < max_passes; ++pass) {
    std::string decoded = text::percent_decode(current);
    if (decoded == current) break;
    current = std::move(decoded);
  }
  return current;
}

// Expects the normalised URL, since an encoded "?" or "=" would hide the parameters.
bool is_tesla_callback(std::string_view normalized_url) {
  if (!starts_with(normalized_url, APP_OPEN_PREFIX)) return false;
  json params = extract_redirect_params(normalized_url, std::nullopt).value_or(json::object());
  return params.contains("auth") && !params.contains("oid") && !params.contains("access_token");
}

void deliver_apple_callback(const std::string& url) { deliver(detail::apple_slot(), url, "delivered callback: "); }

void deliver_reset_password_callback(const std::string& url) {
  deliver(detail::reset_password_slot(), url, "delivered reset-password callback: ");
}

void deliver_tesla_callback(const std::string& url) {
  deliver(detail::tesla_slot(), url, "delivered Tesla callback: ");
}

// The order decides the slot. Apple URLs are tested first and delivered undecoded; the other two
// kinds are recognised and delivered in normalised form. A URL that fits no kind is only logged,
// and the window is left alone.
void dispatch_callback_url(const std::string& url) {
  if (starts_with(url, APPLE_PREFIX)) {
    deliver_apple_callback(url);
    return focus_main_window();
  }
  std::string normalized = normalize_percent_encoding(url);
  if (is_tesla_callback(normalized)) {
    deliver_tesla_callback(normalized);
    return focus_main_window();
  }
  if (starts_with(normalized, APP_OPEN_PREFIX) && normalized.find("oid=") != std::string::npos) {
    deliver_reset_password_callback(normalized);
    return focus_main_window();
  }
  log("unrecognized custom-scheme callback, ignoring: " + text::quoted(url));
}

// Replaces the earlier source; an empty one turns focusing off.
void set_focus_source(FocusSource source) {
  std::lock_guard<std::mutex> lock(g_focus_mu);
  g_focus_source = std::move(source);
}

void focus_main_window() {
  FocusSource source;
  {
    // Only the copy is made under the lock. The steps run without it, so a slow one blocks nobody
    // and one that calls set_focus_source does not deadlock.
    std::lock_guard<std::mutex> lock(g_focus_mu);
    source = g_focus_source;
  }
  if (!source) return;
  for (const FocusStep& step : source()) {
    // Caught for each step separately, so that one failure does not keep the later steps from
    // running.
    try {
      step.run();
    } catch (const std::exception& e) {
      log(std::string("window focus step ") + step.name + " failed: " + repr(e));
    }
  }
}

}  // namespace core::oauth_bridge
