// The broadcast against a loopback HTTPS JSON-RPC stub with a test CA: the exact request, the
// length and encoding checks, the answers as WalletResults, and trust in the given bundle only.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/errors.h"
#include "core/phantom_bridge.h"
#include "support/https_server.h"

namespace core::phantom_bridge {
namespace {

using testutil::HttpsServer;
using testutil::Reply;
using testutil::TestCa;

// Each test gets its own CA, a bundle file holding that CA's certificate, a TLS context made from
// the bundle and a loopback server whose certificate the CA issued. Tests send through the context
// and then read what the server recorded. The default route answers with a signature; a test that
// needs another answer replaces it.
class Broadcast : public ::testing::Test {
 protected:
  Broadcast() {
    testutil::write_file(dir_ / "ca.pem", ca_.cert_pem());
    tls_ = std::make_unique<https_trust::TlsContext>(dir_ / "ca.pem");
    server_.route("/", Reply::with_body(R"({"jsonrpc":"2.0","result":"5VERYLONGsignature","id":1})"));
  }
  json send(const std::string& b64) { return rpc_send_to(server_.url("/"), *tls_, b64); }
  // The new route stays in place after the call, so later sends in the same test get this reply
  // too.
  json answered(Reply reply) {
    server_.route("/", std::move(reply));
    return send(kSigned);
  }

  // The detail is spliced in without JSON escaping, so it must not contain quotes or backslashes.
  static std::string failure(const std::string& detail) {
    return R"({"ok":false,"reason":"unavailable","detail":")" + detail + "\"}";
  }

  // 200 bytes lie within the accepted 65 to 1232, so the length check lets this text through.
  const std::string kSigned = base64::encode(std::string(200, '\x05'));
  testutil::TempDir dir_;
  TestCa ca_;
  // Declared after ca_, because members are initialised in order of declaration and the
  // certificate comes from that CA.
  HttpsServer server_{ca_.issue({"IP:127.0.0.1"})};
  std::unique_ptr<https_trust::TlsContext> tls_;
  // A proxy configured on the machine running the tests must not come between the client and the
  // loopback server.
  testutil::ScopedEnv no_proxy_{"https_proxy", std::nullopt};
  testutil::ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
};

TEST_F(Broadcast, SendsOneSendTransactionWithTheTextAsReceived) {
  EXPECT_EQ(send(kSigned).dump(), R"({"ok":true,"signature":"5VERYLONGsignature"})");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& rq = requests[0];
  EXPECT_EQ(rq.method, "POST");
  EXPECT_EQ(rq.target, "/");
  // The body is compared as text, so the key order and the spaces after colons and commas are
  // fixed as well.
  EXPECT_EQ(rq.body, R"({"jsonrpc": "2.0", "id": 1, "method": "sendTransaction", "params": [")" + kSigned +
                         R"(", {"encoding": "base64", "preflightCommitment": "confirmed"}]})");
  EXPECT_EQ(rq.header("Content-Type"), "application/json");
  EXPECT_EQ(rq.header("User-Agent"), "Korrin");
  EXPECT_EQ(rq.header("Content-Length"), std::to_string(rq.body.size()));
  std::vector<std::string> names;
  for (const auto& [name, value] : rq.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  // The whole set is pinned: a header added by the client fails here, while their order is left
  // open.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
}

// Encodings of 64, 65 and 66 bytes all have 88 characters, so the lower limit can be told only
// from the decoded length. Putting "-" or "_" in place of one character keeps the 88, which leaves
// the alphabet check alone to refuse it.
TEST_F(Broadcast, OnlyStrictBase64Of65To1232BytesIsSent) {
  auto of = [](std::size_t n) { return base64::encode(std::string(n, '\x01')); };
  const std::string ok = R"({"ok":true,"signature":"5VERYLONGsignature"})";
  const std::string malformed = failure("Malformed signed transaction");
  const std::string b66 = of(66);  // 88 characters, no padding
  struct {
    std::string text;
    std::string result;
  } cases[] = {
      {of(64), malformed},
      {of(65), ok},
      {of(1232), ok},
      {of(1233), malformed},
      {"", malformed},
      {of(65).substr(0, of(65).size() - 1), malformed},  // padding missing
      {of(65) + "=", malformed},                         // padding to spare
      {b66.substr(0, 40) + " " + b66.substr(40), malformed},
      {b66.substr(0, 40) + "\n" + b66.substr(40), malformed},
      {b66.substr(0, 40) + "-" + b66.substr(41), malformed},
      {b66.substr(0, 40) + "_" + b66.substr(41), malformed},
      {b66.substr(0, 40) + "\xC3\xA9" + b66.substr(42), malformed},
  };
  // Counts the accepted rows so far; the server's total must match after each row, which shows
  // that a malformed text is refused before anything is sent.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.text).dump(), c.result) << c.text.size() << " " << c.text;
    sent += c.result == ok;
    EXPECT_EQ(server_.requests().size(), sent) << c.text;
  }
}

TEST_F(Broadcast, AnswersBecomeWalletResults) {
  // Longer than the detail may be: the 12 characters of "Solana RPC: " plus 188 of the message
  // make 200. A signature is not cut, as the 300-character row shows.
  const std::string m250(250, 'm');
  struct {
    Reply reply;
    std::string result;
  } cases[] = {
      {Reply::with_body(R"({"result": ")" + std::string(300, 's') + "\"}"),
       R"({"ok":true,"signature":")" + std::string(300, 's') + "\"}"},
      {Reply::with_body(R"({"error": {"code": -32002, "message": "Transaction simulation failed"}})"),
       failure("Solana RPC: Transaction simulation failed")},
      {Reply::with_body(R"({"error": {"message": ")" + m250 + "\"}}"), failure("Solana RPC: " + m250.substr(0, 188))},
      {Reply::with_body(R"({"error": "plain text"})"), failure("Solana RPC: no result")},
      {Reply::with_body(R"({"error": {"message": ""}})"), failure("Solana RPC: no result")},
      {Reply::with_body(R"({"result": 5})"), failure("Solana RPC: no result")},
      {Reply::with_body(R"({})"), failure("Solana RPC: no result")},
      {Reply::with_status(500, "Internal Server Error"), failure("Solana RPC: HTTP Error 500: Internal Server Error")},
      {Reply::redirect(307, "https://127.0.0.1:1/"), failure("Solana RPC: HTTP Error 307: Redirect")},
  };
  for (auto& c : cases) EXPECT_EQ(answered(c.reply).dump(), c.result) << c.reply.body;

  json r = answered(Reply::with_body("<html>busy</html>"));
  EXPECT_EQ(r["reason"], "unavailable");
  EXPECT_EQ(r["detail"].get<std::string>().rfind("Solana RPC: ", 0), 0u) << r.dump();
  // A JSON answer that is no object is no answer this side knows: the call fails.
  server_.route("/", Reply::with_body("[1]"));
  // This one leaves as an exception, not as an "unavailable" result, so callers have to be ready
  // for both.
  EXPECT_THROW(send(kSigned), core::ValueError);
}

TEST_F(Broadcast, TrustsOnlyItsOwnBundle) {
  TestCa system_only("System Store CA");
  HttpsServer elsewhere(system_only.issue({"IP:127.0.0.1"}));
  // Puts the other CA into the system's trust, so the refusal below shows that the bundle replaces
  // the system store and does not add to it.
  testutil::ScopedSystemTrust system_store(system_only, dir_.path());
  json r = rpc_send_to(elsewhere.url("/"), *tls_, kSigned);
  EXPECT_EQ(r["reason"], "unavailable");
  EXPECT_EQ(r["detail"].get<std::string>().rfind("Solana RPC: ", 0), 0u) << r.dump();
  EXPECT_TRUE(elsewhere.requests().empty());
  // Plain HTTP is never spoken.
  r = rpc_send_to("http://127.0.0.1:" + std::to_string(server_.port()) + "/", *tls_, kSigned);
  EXPECT_EQ(r["reason"], "unavailable");
  EXPECT_TRUE(server_.requests().empty());
}

// Every name tried other than "dev" gets mainnet, so "stage" does not broadcast to the test
// network.
TEST(BroadcastEndpoint, DevnetForDevMainnetOtherwise) {
  EXPECT_EQ(rpc_endpoint("dev"), RPC_DEVNET);
  EXPECT_EQ(rpc_endpoint("stage"), RPC_MAINNET);
  EXPECT_EQ(rpc_endpoint("prod"), RPC_MAINNET);
}

}  // namespace
}  // namespace core::phantom_bridge
