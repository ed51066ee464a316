// The broadcast of a transaction that the wallet signed but did not send: one JSON-RPC 2.0
// sendTransaction to the public Solana endpoint of the build environment, over HTTPS with the
// program's own trust (the shipped CA bundle only, https only, no redirect followed).

#include <curl/curl.h>

#include "core/base64.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/https_client.h"
#include "core/https_trust.h"
#include "core/json_text.h"
#include "core/phantom_bridge.h"
#include "core/text.h"

namespace core::phantom_bridge {
namespace {

constexpr const char* MALFORMED = "Malformed signed transaction";

// A well-formed signed transaction: strict standard base64 of 65 to 1232 bytes.
bool well_formed(const std::string& signed_b64) {
  try {
    const std::size_t n = base64::decode_strict(signed_b64).size();
    return n >= MIN_SIGNED_BYTES && n <= MAX_SIGNED_BYTES;
  } catch (const ValueError&) {
    return false;
  }
}

// "Solana RPC: <text>", cut to MAX_PAGE_TEXT characters.
json rpc_failure(const std::string& text) {
  return wallet_failure("unavailable", std::string(text::first_chars("Solana RPC: " + text, MAX_PAGE_TEXT)));
}

struct Exchange {
  std::string answer;
  std::string reason;  // of the last status line
  bool oversized = false;
};

size_t keep_answer(char* data, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nitems;
  if (ex->answer.size() + n > MAX_RPC_ANSWER) {
    ex->oversized = true;
    return 0;  // ends the transfer
  }
  ex->answer.append(data, n);
  return n;
}

// POSTs `body`; the answer's text, or the error's text (transfer failure or status outside 2xx).
struct PostResult {
  bool ok = false;
  std::string text;
};

PostResult post(const std::string& endpoint, const https_trust::TlsContext& tls, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) throw std::bad_alloc();
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", "User-Agent: Korrin", "Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers, line);
    if (!next) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
      throw std::bad_alloc();
    }
    headers = next;
  }
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  tls.apply(h);
  const std::optional<std::string> proxy = https_client::system_https_proxy();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, https_client::keep_reason_phrase);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex.reason);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, RPC_TIMEOUT_SECONDS);
  // Each wait for the answer: no byte for that long ends the call.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, RPC_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (ex.oversized) return {false, "answer larger than " + std::to_string(MAX_RPC_ANSWER) + " bytes"};
  if (rc != CURLE_OK) return {false, errbuf[0] ? errbuf : curl_easy_strerror(rc)};
  if (status < 200 || status > 299) return {false, https_client::http_error_text(status, ex.reason)};
  return {true, std::move(ex.answer)};
}

// The error's message "as text" when it is there and not empty, zero or false.
std::optional<std::string> error_message(const json& answer) {
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || message->is_null()) return std::nullopt;
  if (message->is_string()) {
    if (message->get_ref<const std::string&>().empty()) return std::nullopt;
    return message->get<std::string>();
  }
  if (*message == false || *message == 0 || (message->is_structured() && message->empty())) return std::nullopt;
  return message->dump();
}

}  // namespace

json wallet_failure(const std::string& reason, const std::string& detail) {
  json r = json::object();
  r["ok"] = false;
  r["reason"] = reason;
  r["detail"] = detail;
  return r;
}

std::string rpc_endpoint(const std::string& env) { return env == "dev" ? RPC_DEVNET : RPC_MAINNET; }

// The shipped bundle's own context, never the one tests give the uploads; the same object the
// uploads start with, so start-up reads the bundle once.
std::shared_ptr<const https_trust::TlsContext> rpc_tls() { return https_trust::shipped_context(); }

json rpc_send(const std::string& signed_b64) {
  if (!well_formed(signed_b64)) return wallet_failure("unavailable", MALFORMED);
  return rpc_send_to(rpc_endpoint(env::current_env()), *rpc_tls(), signed_b64);
}

json rpc_send_to(const std::string& endpoint, const https_trust::TlsContext& tls, const std::string& signed_b64) {
  if (!well_formed(signed_b64)) return wallet_failure("unavailable", MALFORMED);
  // The text exactly as received: the decoded bytes served only the check.
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "sendTransaction";
  request["params"] = json::array({signed_b64, json{{"encoding", "base64"}, {"preflightCommitment", "confirmed"}}});
  PostResult sent = post(endpoint, tls, json_text::dump(request));
  if (!sent.ok) return rpc_failure(sent.text);
  json answer;
  try {
    answer = json::parse(sent.text);
  } catch (const json::parse_error& e) {
    return rpc_failure(std::string("answer is not JSON: ") + e.what());
  }
  if (!answer.is_object()) throw ValueError("the Solana RPC answer is not a JSON object");
  if (auto result = answer.find("result"); result != answer.end() && result->is_string()) {
    json ok = json::object();
    ok["ok"] = true;
    ok["signature"] = *result;
    return ok;
  }
  return rpc_failure(error_message(answer).value_or("no result"));
}

}  // namespace core::phantom_bridge
