// One wallet attempt: a loopback server of its own serves the page at /<kind>/<nonce> and takes the
// page's answer at /result/<nonce>. Only this user's connections, only the bound address in Host,
// only the attempt's nonce (compared in constant time), only bodies of 1 to MAX_BODY bytes holding
// a JSON object; the first answer taken ends the attempt, and every way out of it stops the server
// first.
#include <memory>
#include <mutex>
#include <system_error>

#include <openssl/crypto.h>

#include "core/base64.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/manual_reset_event.h"
#include "core/phantom_bridge.h"
#include "core/text.h"
#include "core/wait_room.h"
#include "net/http_server.h"
#include "platform/browser/browser.h"

namespace core::phantom_bridge {
namespace {

constexpr std::size_t NONCE_BYTES = 24;  // 32 characters of URL-safe base64
constexpr const char* SERVER_NAME = "wallet loopback";
// Refusals go to the diagnostic log under this tag, a line a minute at most, never with a path.
constexpr const char* LOG_TAG = "phantom_bridge";

// A page may start attempt after attempt, each waiting as long as it likes: only the newest few of
// each kind go on waiting (a server and a thread each), and the oldest gives way as timed out.
WaitRoom g_connect_waits;
WaitRoom g_sign_waits;

bool only_base58(std::string_view s) {
  return s.find_first_not_of(B58_ALPHABET) == std::string_view::npos;
}

struct Attempt {
  enum class Kind { connect, sign };
  Kind kind;
  std::string transaction;  // sign: base58 text; connect: empty
  std::string expected;     // sign: the linked wallet's address; connect: empty
  std::string nonce = base64::random_url_token(NONCE_BYTES);
  std::string host;  // "127.0.0.1:<port>", set before the server starts
  ManualResetEvent event;
  std::mutex mu;
  std::optional<json> result;  // written once, under mu, before event is set

  const char* kind_name() const { return kind == Kind::sign ? "sign" : "connect"; }

  // Takes the first answer and ignores every later one. True when this one was taken.
  bool accept(const json& body) {
    std::lock_guard<std::mutex> lock(mu);
    if (result) return false;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = body.find(key);
      if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
      return it->get<std::string>();
    };
    json r = json::object();
    if (auto signature = text("signature"); kind == Kind::sign && signature) {
      r["ok"] = true;
      r["signature"] = std::string(text::first_chars(*signature, MAX_PAGE_TEXT));
    } else if (auto signed_tx = text("signedTransaction"); kind == Kind::sign && signed_tx) {
      r["ok"] = true;
      r["signedTransaction"] = *signed_tx;
    } else if (auto key = text("publicKey"); kind == Kind::connect && key) {
      r["ok"] = true;
      r["publicKey"] = *key;
    } else {
      auto error = body.find("error");
      const bool known = error != body.end() && (*error == "rejected" || *error == "unavailable");
      auto detail = body.find("detail");
      r = wallet_failure(known ? error->get<std::string>() : "unavailable",
                         detail != body.end() && detail->is_string()
                             ? std::string(text::first_chars(detail->get_ref<const std::string&>(), MAX_PAGE_TEXT))
                             : "");
    }
    result = std::move(r);
    event.set();
    return true;
  }
};

void reply(net::Exchange& ex, int status, std::string_view body = {}, const char* ctype = "text/plain") {
  ex.reply(status, {{"Content-Type", ctype}, {"Cache-Control", "no-store"}}, body);
}

bool host_ok(const net::Request& rq, const Attempt& attempt) {
  const std::string* host = rq.header("Host");
  return (host ? *host : std::string()) == attempt.host;
}

// The path as sent (query included) is the prefix and then exactly the nonce. nullopt when the
// rest holds a byte outside ASCII, which the comparison does not take.
std::optional<bool> nonce_ok(const std::string& target, std::string_view prefix, const Attempt& attempt) {
  if (target.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(target).substr(prefix.size());
  for (unsigned char c : rest)
    if (c > 0x7f) return std::nullopt;
  if (rest.size() != attempt.nonce.size()) return false;
  return CRYPTO_memcmp(rest.data(), attempt.nonce.data(), rest.size()) == 0;
}

// A refusal, noted in the log without the path (it may carry the nonce).
void refuse(net::Exchange& ex, int status, const char* why) {
  ex.refuse(status, why, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}});
}

// A path beyond ASCII: noted, and the connection ends without a reply.
void refuse_unanswered(net::Exchange& ex) {
  ex.note_refusal(net::refused_request(SERVER_NAME, "unanswered", "a path beyond ASCII"));
}

void serve_page(net::Exchange& ex, Attempt& attempt) {
  const net::Request& rq = ex.request();
  const std::string prefix = std::string("/") + attempt.kind_name() + "/";
  if (!host_ok(rq, attempt)) return refuse(ex, 404, "wrong host");
  std::optional<bool> ok = nonce_ok(rq.target, prefix, attempt);
  if (!ok) return refuse_unanswered(ex);
  if (!*ok) return refuse(ex, 404, "wrong path");
  const std::string page = attempt.kind == Attempt::Kind::sign
                               ? sign_page(attempt.nonce, attempt.transaction, attempt.expected)
                               : connect_page(attempt.nonce);
  reply(ex, 200, page, "text/html; charset=utf-8");
}

void take_answer(net::Exchange& ex, Attempt& attempt) {
  const net::Request& rq = ex.request();
  if (!host_ok(rq, attempt)) return refuse(ex, 404, "wrong host");
  std::optional<bool> ok = nonce_ok(rq.target, "/result/", attempt);
  if (!ok) return refuse_unanswered(ex);
  if (!*ok) return refuse(ex, 404, "wrong path");
  const std::string* length_text = rq.header("Content-Length");
  std::optional<long long> length = net::parse_content_length(length_text ? *length_text : "0");
  if (!length || *length <= 0) return refuse(ex, 400, "Content-Length is not a positive whole number");
  if (*length > static_cast<long long>(MAX_BODY)) return refuse(ex, 413, "Content-Length out of range");
  const std::string body = ex.read_body(static_cast<std::size_t>(*length));
  // A body cut short of its length is no answer.
  if (body.size() != static_cast<std::size_t>(*length)) return refuse(ex, 400, "body shorter than its Content-Length");
  json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return refuse(ex, 400, "body is not a JSON object");
  attempt.accept(answer);
  reply(ex, 204);
}

// One attempt from its server to its result. Every way out stops the server first.
// The attempt is shared with the server's handlers.
json run(const std::shared_ptr<Attempt>& shared, double timeout, const OpenUrl& open_url) {
  Attempt& attempt = *shared;
  net::ServerOptions options;
  options.max_connections = MAX_REQUEST_THREADS;
  options.handlers["GET"] = [shared](net::Exchange& ex) { serve_page(ex, *shared); };
  options.handlers["POST"] = [shared](net::Exchange& ex) { take_answer(ex, *shared); };
  options.name = SERVER_NAME;
  options.refusal_log = [](const std::string& line) { diag::write_tagged(LOG_TAG, line); };
  std::unique_ptr<net::Server> server;
  try {
    server = std::make_unique<net::Server>(std::move(options));
  } catch (const std::system_error& e) {
    return wallet_failure("unavailable", e.what());
  }
  attempt.host = "127.0.0.1:" + std::to_string(server->port());
  server->start();
  const std::string url = "http://" + attempt.host + "/" + attempt.kind_name() + "/" + attempt.nonce;
  bool opened = false;
  try {
    opened = open_url ? open_url(url) : platform::browser::system_browser()->open(url);
  } catch (...) {
    server->stop();
    throw;
  }
  if (!opened) {
    server->stop();
    return wallet_failure("unavailable", "Could not open the browser");
  }
  WaitRoom& waits = attempt.kind == Attempt::Kind::sign ? g_sign_waits : g_connect_waits;
  const bool answered = waits.enter(attempt.event, timeout)->wait(timeout);
  server->stop();
  std::lock_guard<std::mutex> lock(attempt.mu);
  if (!answered || !attempt.result) return wallet_failure("unavailable", "Timed out waiting for Phantom");
  return *attempt.result;
}

json run_attempt(Attempt::Kind kind, std::string transaction, std::string expected, double timeout,
                 const OpenUrl& open_url) {
  auto attempt = std::make_shared<Attempt>();
  attempt->kind = kind;
  attempt->transaction = std::move(transaction);
  attempt->expected = std::move(expected);
  return run(attempt, timeout, open_url);
}

// Whether the signed transaction, when it is base64 at all, carries the message of the one the
// page was given. Malformed base64 is the broadcaster's to refuse.
bool same_message(const std::string& transaction, const std::string& signed_b64) {
  std::string signed_bytes;
  try {
    signed_bytes = base64::decode_strict(signed_b64);
  } catch (const ValueError&) {
    return true;
  }
  std::optional<std::string> given = decode_base58(transaction);
  std::optional<std::string> given_message = given ? transaction_message(*given) : std::nullopt;
  std::optional<std::string> signed_message = transaction_message(signed_bytes);
  return given_message && signed_message && *given_message == *signed_message;
}

}  // namespace

json connect_wallet(double timeout, const OpenUrl& open_url) {
  return run_attempt(Attempt::Kind::connect, "", "", timeout, open_url);
}

json sign_and_send(const std::string& transaction, const std::string& expected_public_key, double timeout,
                   const OpenUrl& open_url, const Broadcast& broadcast) {
  if (transaction.empty() || transaction.size() > MAX_TX_CHARS || !only_base58(transaction))
    return wallet_failure("unavailable", "Malformed transaction");
  if (expected_public_key.empty() || expected_public_key.size() > MAX_KEY_CHARS || !only_base58(expected_public_key))
    return wallet_failure("unavailable", "Malformed wallet address");
  json result = run_attempt(Attempt::Kind::sign, transaction, expected_public_key, timeout, open_url);
  if (result["ok"] != true || !result.contains("signedTransaction")) return result;
  const std::string signed_b64 = result["signedTransaction"].get<std::string>();
  // The wallet may only sign what it was handed: anything else is never sent.
  if (!same_message(transaction, signed_b64))
    return wallet_failure("unavailable", "The signed transaction does not match the transaction to sign");
  return broadcast ? broadcast(signed_b64) : rpc_send(signed_b64);
}

}  // namespace core::phantom_bridge
