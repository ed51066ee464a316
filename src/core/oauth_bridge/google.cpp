// Google sign-in: each attempt serves a landing page on a fixed loopback port and adds that address
// to the authorize URL as the redirect. The browser does not send a redirect's fragment, so the
// landing page posts its own query and fragment back; that text is what the sign-in reads.
#include <memory>
#include <mutex>
#include <system_error>

#include <openssl/crypto.h>

#include "core/base64.h"
#include "core/errors.h"
#include "core/manual_reset_event.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/text.h"
#include "net/http_server.h"

namespace core::oauth_bridge {
namespace {

constexpr const char* PAGE = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Pellam Desktop</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;background:#07090F;color:#F0F4FF;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
#m{max-width:360px;text-align:center;line-height:1.5}
</style>
</head>
<body>
<p id="m">Finishing sign-in&hellip;</p>
<script>
(function () {
  var m = document.getElementById("m");
  var path = location.pathname;
  fetch(path, { method: "POST", body: location.search + location.hash })
    .then(function (r) {
      if (r.status < 200 || r.status > 299) throw new Error("status " + r.status);
      history.replaceState(null, "", path);
      m.textContent = "Signed in. You can close this tab and return to Pellam Desktop.";
    })
    .catch(function () {
      m.textContent = "Couldn't reach Pellam Desktop. Return to the app and try again.";
    });
})();
</script>
</body>
</html>
)";

constexpr std::size_t STATE_BYTES = 24;  // a state of our own: 32 characters

// One sign-in call, shared by the call and its server's handlers.
struct GoogleAttempt {
  std::string host;    // "127.0.0.1:<port>", set before serving starts
  std::string state;   // the authorize URL's state, decoded, which the redirect must repeat
  ManualResetEvent event;  // set once the first acceptable body is stored
  std::mutex mu;
  std::string result;
};

// A query value as the provider reads it (application/x-www-form-urlencoded: "+" is a blank, then
// percent escapes), so a state it echoes in another spelling ("%2F" for "/") still matches.
std::string form_decoded(std::string_view value) {
  std::string plus_as_blank(value);
  for (char& c : plus_as_blank)
    if (c == '+') c = ' ';
  return text::percent_decode(plus_as_blank);
}

bool same_state(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a posted redirect may end the wait: one with the sign-in's state, or a provider's error
// without any state (providers leave it out of some refusals; a forged one only makes the user try
// again). A code, or an error with another state, never gets in without the state.
bool acceptable(const json& params, const GoogleAttempt& attempt) {
  if (!params.contains("state")) return params.contains("error");
  return same_state(form_decoded(params["state"].get<std::string>()), attempt.state);
}

std::string header_text(const std::string* value) { return value ? text::quoted(*value) : "None"; }

void reply(net::Exchange& ex, int status, std::string_view body = {}, const char* ctype = "text/plain") {
  ex.reply(status, {{"Content-Type", ctype}, {"Cache-Control", "no-store"}}, body);
}

// Logged through the server's refusal log: a flood of refusals writes a line a minute.
void reject(net::Exchange& ex, int status, const std::string& why) {
  const net::Request& rq = ex.request();
  // The path only: a redirect's query carries the sign-in's code.
  ex.note_refusal("Google loopback rejected " + rq.method + " " + rq.path() + ": " + why + " (Host=" +
                  header_text(rq.header("Host")) + ", Origin=" + header_text(rq.header("Origin")) + ")");
  reply(ex, status);
}

void google_get(net::Exchange& ex, GoogleAttempt& attempt) {
  const net::Request& rq = ex.request();
  const std::string path = rq.path();
  if (path == "/favicon.ico") return reply(ex, 404);
  const std::string* host = rq.header("Host");
  if (!host || *host != attempt.host || path != GOOGLE_LOOPBACK_PATH)
    return reject(ex, 404, "unexpected host or path");
  log("Google loopback: browser reached the landing page");
  reply(ex, 200, google_landing_page(), "text/html; charset=utf-8");
}

void google_post(net::Exchange& ex, GoogleAttempt& attempt) {
  const net::Request& rq = ex.request();
  const std::string* host = rq.header("Host");
  const std::string* origin = rq.header("Origin");
  if (!host || *host != attempt.host || !origin || *origin != "http://" + attempt.host ||
      rq.target != GOOGLE_LOOPBACK_PATH)
    return reject(ex, 404, "unexpected host, origin or path");
  const std::string* length_text = rq.header("Content-Length");
  std::optional<long long> length = net::parse_content_length(length_text ? *length_text : "0");
  if (!length) return reject(ex, 400, "bad Content-Length");
  if (*length <= 0 || *length > static_cast<long long>(GOOGLE_MAX_BODY))
    return reject(ex, 413, "body length " + std::to_string(*length));
  std::string posted = text::decode_utf8_replace(ex.read_body(static_cast<std::size_t>(*length)));
  // Another page that reaches this address during the wait must not plant its own code.
  if (!acceptable(extract_redirect_params(posted, std::nullopt).value_or(json::object()), attempt))
    return reject(ex, 404, "state differs from the sign-in's");
  {
    std::lock_guard<std::mutex> lock(attempt.mu);
    if (!attempt.event.is_set()) {
      attempt.result = std::move(posted);
      attempt.event.set();
    }
  }
  reply(ex, 204);
}

// The first port of GOOGLE_LOOPBACK_PORTS that binds, with the attempt's handlers; null when none.
std::unique_ptr<net::Server> bind_google_loopback(const std::shared_ptr<GoogleAttempt>& attempt) {
  for (int port : GOOGLE_LOOPBACK_PORTS) {
    net::ServerOptions options;
    options.port = port;
#ifdef _WIN32
    options.reuse_address = false;  // there it would let another program take the port with us
#endif
    options.handlers["GET"] = [attempt](net::Exchange& ex) { google_get(ex, *attempt); };
    options.handlers["POST"] = [attempt](net::Exchange& ex) { google_post(ex, *attempt); };
    options.name = "Google loopback";
    options.refusal_log = [](const std::string& line) { log(line); };
    try {
      auto server = std::make_unique<net::Server>(std::move(options));
      attempt->host = "127.0.0.1:" + std::to_string(port);
      return server;
    } catch (const std::system_error& e) {
      log("Google loopback port " + std::to_string(port) + " unavailable: " + repr(e));
    }
  }
  return nullptr;
}

// The authorize URL with `added` ("name=value&...") added to its query; a fragment stays last.
std::string with_query(const std::string& url, const std::string& added) {
  std::size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + added + fragment;
}

}  // namespace

const std::string& google_landing_page() {
  static const std::string page = PAGE;
  return page;
}

json open_google_signin(const std::string& url, double timeout) {
  auto attempt = std::make_shared<GoogleAttempt>();
  json asked = extract_redirect_params(url, std::nullopt).value_or(json::object());
  // Without a state of the page's, one of our own (the provider repeats it), so no post is ever
  // taken unchecked.
  std::string own_state;
  if (asked.contains("state")) {
    attempt->state = form_decoded(asked["state"].get<std::string>());
  } else {
    own_state = base64::random_url_token(STATE_BYTES);
    attempt->state = own_state;
  }
  std::unique_ptr<net::Server> server = bind_google_loopback(attempt);
  if (!server) {
    std::string ports;
    for (int port : GOOGLE_LOOPBACK_PORTS) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    log("no free Google loopback port among (" + ports + ")");
    return detail::failure("no free port");
  }
  const std::string redirect = "http://" + attempt->host + GOOGLE_LOOPBACK_PATH;
  // From here the server is stopped on every way out: explicitly below, or by its destructor.
  server->start();
  const std::string full =
      with_query(url, "redirect_uri=" + text::percent_encode(redirect) + (own_state.empty() ? "" : "&state=" + own_state));
  log("opening system browser for " + text::quoted(full));
  if (!detail::open_in_browser(full)) detail::warn_not_launched();
  if (!attempt->event.wait(timeout)) {
    log("timed out after " + detail::seconds_text(timeout) + "s waiting for the Google redirect on " + redirect);
    server->stop();
    return detail::failure("timed out");
  }
  log("received Google redirect on " + redirect);
  server->stop();
  return result_from_url(attempt->result);
}

}  // namespace core::oauth_bridge
