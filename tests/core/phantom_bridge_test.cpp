// The wallet attempts against raw requests from the test's own "browser" (the open_url it hands
// in): the page's address, every refusal of the loopback, the answers as WalletResults, the checks
// before an attempt, the teardown on every way out, and the message check before a broadcast.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/phantom_bridge.h"
#include "core/wait_room.h"
#include "support/base58_reference.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace core::phantom_bridge {
namespace {

// A serialized transaction: one signature slot and `message`.
std::string transaction_bytes(const std::string& message, char signature_byte = 0) {
  // The signature count is one byte here, so the result is 1 + 64 bytes and then the message.
  // Another `signature_byte` changes the transaction but leaves its message alone, which is how
  // the tests make a "signed" copy of one that was handed out.
  return std::string(1, '\x01') + std::string(64, signature_byte) + message;
}

// Where the raw requests of a test go: `port` is what they connect to, and `nonce` belongs both in
// the page's path and in "/result/<nonce>".
struct Page {
  int port = 0;
  std::string kind, nonce;
};

// "http://127.0.0.1:<port>/<kind>/<nonce>".
Page parse(const std::string& url) {
  Page p;
  const std::string head = "http://127.0.0.1:";
  // A wrong head is reported but does not stop the parsing; if no digits follow it, std::stoi
  // below throws out of the open_url callback.
  EXPECT_EQ(url.compare(0, head.size(), head), 0) << url;
  std::size_t slash = url.find('/', head.size());
  std::size_t second = url.find('/', slash + 1);
  p.port = std::stoi(url.substr(head.size(), slash - head.size()));
  p.kind = url.substr(slash + 1, second - slash - 1);
  p.nonce = url.substr(second + 1);
  return p;
}

std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// `length` lets the declared length differ from the real one: "auto" sends the body's size, "none"
// leaves the header out, and other text is sent as it stands, so "40" can announce more than the
// body brings. An empty `target` stands for the result path of the page's own nonce.
std::string post(const Page& p, const std::string& body, const std::string& length = "auto",
                 const std::string& target = "") {
  std::string r = "POST " + (target.empty() ? "/result/" + p.nonce : target) + " HTTP/1.1\r\nHost: " + host_of(p.port) +
                  "\r\nContent-Type: application/json\r\n";
  if (length != "none") r += "Content-Length: " + (length == "auto" ? std::to_string(body.size()) : length) + "\r\n";
  return r + "\r\n" + body;
}

int answer(const Page& p, const std::string& body) { return testutil::raw_exchange(p.port, post(p, body)).status; }

// Sends `request` and ends the sending side, as a client whose body is cut short does.
int half_closed(int port, const std::string& request) {
  int fd = testutil::connect_loopback(port);
  // -1 is no HTTP status, so a failed connection cannot pass for an answer in the lists of
  // expected statuses.
  if (fd < 0) return -1;
  // Without MSG_NOSIGNAL a server that has already closed the connection could kill the whole test
  // program with SIGPIPE; with it the send fails and the expectation reports it.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  // Only the sending side was shut down, so the server meets the end of the body while its answer
  // can still be read here. The descriptor must stay open until that is done.
  int status = testutil::read_response(fd).status;
  ::close(fd);
  return status;
}

// The length 4 is given because the literal holds a zero byte, where a plain C string would end
// after its first byte. The message is 4 + 96 = 100 bytes.
const std::string kMessage = std::string("\x01\x00\x01\x03", 4) + std::string(96, 'm');
// Built from kMessage, so it must stay below it: globals of one file are initialized in the order
// they are defined.
const std::string kTx = testutil::encode_base58(transaction_bytes(kMessage));
const std::string kKey = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";

TEST(Base58, DecodesWhatAPlainEncoderWrote) {
  // A fixed seed gives the same bytes on every run, so the `n` printed by a failure is enough to
  // find its input again.
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::string bytes(static_cast<std::size_t>(n % 70), '\0');
    // Lengths run from 0 to 69, and filling starts at n % 3, which leaves up to two zero bytes in
    // front: n = 5 gives five bytes, the first two zero. Base58 writes such zeros as leading '1's,
    // and a decoder working on the number alone would lose them.
    for (std::size_t i = n % 3; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());  // some leading zeros
    ASSERT_EQ(decode_base58(testutil::encode_base58(bytes)), bytes) << n;
  }
  for (const char* bad : {"0", "abcO", "I1", "l", "a b", "\xC3\xA9"}) EXPECT_EQ(decode_base58(bad), std::nullopt) << bad;
}

TEST(TransactionBytes, TheMessageFollowsTheSignatures) {
  // The count in front holds seven bits a byte, with the high bit saying that another byte
  // follows. Count 2 needs 2 * 64 = 128 signature bytes before the message, so 128 of them leave
  // "two" while 100 leave no message at all. A count of zero is accepted, and everything behind it
  // is the message.
  struct {
    std::string bytes;
    std::optional<std::string> message;
  } cases[] = {
      {transaction_bytes("msg"), "msg"},
      {std::string("\x02", 1) + std::string(128, 's') + "two", "two"},
      {std::string("\x00", 1) + "unsigned", "unsigned"},
      {"", std::nullopt},
      {transaction_bytes(""), std::nullopt},                                  // no message
      {std::string("\x02", 1) + std::string(100, 's'), std::nullopt},        // signatures cut short
      {std::string("\x80\x80\x80\x01", 4) + "x", std::nullopt},              // count beyond 3 bytes
      {std::string("\xff", 1), std::nullopt},                                  // count never ends
  };
  for (const auto& c : cases) EXPECT_EQ(transaction_message(c.bytes), c.message) << testing::PrintToString(c.bytes);
}

TEST(WalletAttempt, ServesItsPageOnlyAtItsOwnAddressAndTakesTheFirstAnswer) {
  Page page;
  testutil::RawResponse served;
  std::vector<std::pair<std::string, int>> refused;
  std::vector<int> answers;
  // The requests are made inside the callback, while connect_wallet has its server up but has not
  // returned. Statuses are collected there and compared after the call, when the attempt's own
  // result is known too.
  json r = connect_wallet(30, [&](const std::string& url) {
    page = parse(url);
    const std::string host = host_of(page.port);
    const std::string path = "/connect/" + page.nonce;
    served = testutil::raw_exchange(page.port, get(path, host));
    std::string other_nonce = page.nonce;
    // Swapping the first character for a different letter keeps length and alphabet, so the
    // changed nonce can be refused for its value alone and not for its shape.
    other_nonce[0] = other_nonce[0] == 'A' ? 'B' : 'A';
    const std::pair<std::string, std::string> requests[] = {
        {"Host localhost", get(path, "localhost:" + std::to_string(page.port))},
        {"no Host", "GET " + path + " HTTP/1.1\r\n\r\n"},
        {"trailing slash", get(path + "/", host)},
        {"query", get(path + "?x=1", host)},
        {"sign path", get("/sign/" + page.nonce, host)},
        {"other nonce", get("/connect/" + other_nonce, host)},
        {"nonce only", get("/" + page.nonce, host)},
        {"page posted to", post(page, "{}", "auto", path)},
        {"wrong nonce posted", post(page, "{}", "auto", "/result/" + other_nonce)},
        {"non-ASCII path", get(path + "\xC3\xA9", host)},
        {"other method", "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"},
    };
    // The name is kept beside the status, so a failed comparison of the two lists shows which
    // request got the wrong answer.
    for (const auto& [what, request] : requests) refused.emplace_back(what, testutil::raw_exchange(page.port, request).status);
    // The first answer decides the result, yet both posts get 204: a page that comes too late is
    // not told so by its status.
    answers.push_back(answer(page, R"({"publicKey": "Key1"})"));
    answers.push_back(answer(page, R"({"publicKey": "Key2"})"));  // too late: changes nothing
    return true;
  });
  EXPECT_EQ(r.dump(), R"({"ok":true,"publicKey":"Key1"})");
  EXPECT_EQ(page.kind, "connect");
  // 32 characters out of an alphabet of 64 give room for 192 bits, and none of them needs escaping
  // in a path.
  EXPECT_EQ(page.nonce.size(), 32u);
  EXPECT_EQ(page.nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, connect_page(page.nonce));
  EXPECT_EQ(served.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(served.header("Cache-Control"), "no-store");
  // A wrong address in any form is a plain 404, which does not tell a caller what was wrong with
  // it. Status 0 stands for a connection closed without an answer, and 501 for a method the server
  // does not handle.
  const std::vector<std::pair<std::string, int>> expected = {
      {"Host localhost", 404},   {"no Host", 404},     {"trailing slash", 404},       {"query", 404},
      {"sign path", 404},        {"other nonce", 404}, {"nonce only", 404},           {"page posted to", 404},
      {"wrong nonce posted", 404}, {"non-ASCII path", 0}, {"other method", 501}};
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(answers, (std::vector<int>{204, 204}));
  // The attempt is over: its server is gone.
  EXPECT_EQ(testutil::connect_loopback(page.port), -1);

  // The next attempt has a port and a nonce of its own.
  Page next;
  // Nobody answers this attempt, so the short timeout ends it; it is run for its address alone.
  connect_wallet(0.01, [&](const std::string& url) {
    next = parse(url);
    return true;
  });
  // The nonce is what is compared, since the system may hand out a port again once it is free.
  EXPECT_NE(next.nonce, page.nonce);
}

// The refusals and the final good body go to one and the same attempt. Its result "Key9" is the
// proof that none of the refused bodies ended it or left anything behind.
TEST(WalletAttempt, RefusesBadBodiesAndWaitsOn) {
  std::vector<std::pair<std::string, int>> statuses;
  json r = connect_wallet(30, [&](const std::string& url) {
    Page p = parse(url);
    // The bad lengths must be refused with 400 without waiting for a body, while 4097 is one byte
    // over the limit and gets 413. "5" and the array are valid JSON but no objects, so they fail a
    // later check than the text that does not parse.
    const std::pair<std::string, std::string> requests[] = {
        {"length abc", post(p, "{}", "abc")},
        {"length 0", post(p, "", "0")},
        {"length -5", post(p, "{}", "-5")},
        {"no length", post(p, "{}", "none")},
        {"length 4097", post(p, std::string(4097, ' '), "4097")},
        {"array", post(p, R"(["publicKey"])")},
        {"number", post(p, "5")},
        {"not JSON", post(p, R"({"publicKey": )")},
    };
    for (const auto& [what, request] : requests) statuses.emplace_back(what, testutil::raw_exchange(p.port, request).status);
    // The body is complete JSON of 18 bytes but announces 40. It must still be refused: what
    // counts is that the declared length never arrived, not that the part received can be parsed.
    statuses.emplace_back("cut short", half_closed(p.port, post(p, R"({"publicKey": "K"})", "40")));
    // A body of exactly MAX_BODY bytes is read.
    std::string body = R"({"publicKey": "Key9", "pad": ")";
    // The 2 leaves room for the closing quote and brace. The text so far is 30 characters, so with
    // a limit of 4096 the padding is 4064 and the body ends exactly on the limit.
    body += std::string(MAX_BODY - body.size() - 2, 'p') + "\"}";
    statuses.emplace_back("length 4096", answer(p, body));
    return true;
  });
  const std::vector<std::pair<std::string, int>> expected = {
      {"length abc", 400}, {"length 0", 400}, {"length -5", 400}, {"no length", 400}, {"length 4097", 413},
      {"array", 400},      {"number", 400},   {"not JSON", 400},  {"cut short", 400}, {"length 4096", 204}};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(r.dump(), R"({"ok":true,"publicKey":"Key9"})");
}

// The diagnostic log of the home `home` made, "" before its first line.
std::string log_of(const testutil::ScopedHome& home) {
  const std::string path = home.path() + "/.korrin/startup.log";
  return testutil::exists(path) ? testutil::read_file(path) : "";
}

// The page's address stands where other local users may read it (the browser's command line): a
// request of another user, with the right nonce and Host, finds the connection closed, and the
// attempt takes ours.
TEST(WalletAttempt, AnotherUserWithTheNonceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  // A fresh home means that the log read below holds lines of this test alone.
  testutil::ScopedHome home;
  std::vector<int> theirs;
  int served = 0;
  json r = connect_wallet(30, [&](const std::string& url) {
    Page p = parse(url);
    theirs.push_back(testutil::raw_status_as_nobody(p.port, get("/connect/" + p.nonce, host_of(p.port))));
    // Sent before our own answer. The first accepted answer wins, so if this one got through, the
    // result below would be "Theirs".
    theirs.push_back(testutil::raw_status_as_nobody(p.port, post(p, R"({"publicKey": "Theirs"})")));
    served = testutil::raw_exchange(p.port, get("/connect/" + p.nonce, host_of(p.port))).status;
    EXPECT_EQ(answer(p, R"({"publicKey": "Ours"})"), 204);
    return true;
  });
  EXPECT_EQ(theirs, (std::vector<int>{0, 0}));  // closed unanswered
  EXPECT_EQ(served, 200);
  EXPECT_EQ(r.dump(), R"({"ok":true,"publicKey":"Ours"})");
  EXPECT_NE(log_of(home).find("  [phantom_bridge] wallet loopback refused a connection: its other end is not a "
                              "socket of this user"),
            std::string::npos)
      << log_of(home);
}

// Refusals reach the log, a line a minute at most with their count, and never the nonce.
TEST(WalletAttempt, RefusalsAreLoggedOnceAMinuteWithTheirCount) {
  testutil::ScopedHome home;
  std::string nonce;
  connect_wallet(30, [&](const std::string& url) {
    Page p = parse(url);
    nonce = p.nonce;
    // A burst well within one minute, each request right but for its Host. Every one is still
    // answered with 404; it is the logging that is held back, not the refusal.
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(testutil::raw_exchange(p.port, get("/connect/" + p.nonce, "localhost:" + std::to_string(p.port))).status, 404);
    EXPECT_EQ(testutil::raw_exchange(p.port, post(p, "[]")).status, 400);
    EXPECT_EQ(answer(p, R"({"publicKey": "K"})"), 204);
    return true;
  });
  const std::string log = log_of(home);
  const std::string first = "  [phantom_bridge] wallet loopback refused a request (404): wrong host\n";
  // Of the 31 refusals the first has its own line. The other 29 wrong hosts and the refused body
  // make up the 30 counted here, and the reason shown is that of the latest one. The line must be
  // in the log by the time the attempt has returned.
  const std::string last = "  [phantom_bridge] wallet loopback refused a request (400): body is not a JSON object; "
                           "30 refused since the last such line\n";
  EXPECT_TRUE(testutil::in_order(log, {first, last}));
  // Searching from one character past the first match finds a second copy of the line if there is
  // one.
  EXPECT_EQ(log.find(first, log.find(first) + 1), std::string::npos) << "one line for the burst";
  EXPECT_EQ(log.find(nonce), std::string::npos);
}

// Runs one attempt of `kind` that the page answers with `body`; the broadcaster records what it got.
json answered(const std::string& kind, const std::string& body, std::vector<std::string>* broadcast = nullptr) {
  // The answer is posted before the callback returns, so the attempt already has it when it starts
  // to wait and the 30 seconds are never used up.
  OpenUrl open = [&](const std::string& url) {
    EXPECT_EQ(answer(parse(url), body), 204);
    return true;
  };
  if (kind == "connect") return connect_wallet(30, open);
  // The fixed signature "from-rpc" shows in the result whether it came from this broadcaster or
  // from the page. The signed text is recorded as received, still in base64.
  return sign_and_send(kTx, kKey, 30, open, [&](const std::string& signed_b64) {
    if (broadcast) broadcast->push_back(signed_b64);
    return json{{"ok", true}, {"signature", "from-rpc"}};
  });
}

TEST(WalletAttempt, AnswersBecomeWalletResults) {
  const std::string long300(300, 'S');
  // 250 characters, each two bytes in UTF-8: cut by characters, never inside one.
  std::string accented;
  // That is 500 bytes. The detail is cut at 200 characters, hence the 400 bytes expected below; a
  // cut at 200 bytes would keep just 100 of them.
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";
  // Results are compared as text, so the order of the fields counts as well. The table fixes that
  // an empty, missing or non-string value is no success, that an error other than "rejected" is
  // reported as "unavailable", that a detail which is not a string becomes empty, and that a
  // signature is cut at 200 characters while a public key of 300 comes back whole.
  struct {
    const char* kind;
    std::string body;
    std::string result;
  } cases[] = {
      {"connect", R"({"publicKey": ""})", R"({"ok":false,"reason":"unavailable","detail":""})"},
      {"connect", R"({"signature": "abc"})", R"({"ok":false,"reason":"unavailable","detail":""})"},
      {"connect", R"({"publicKey": 7, "detail": "x"})", R"({"ok":false,"reason":"unavailable","detail":"x"})"},
      {"connect", R"({"error": "denied", "detail": "x"})", R"({"ok":false,"reason":"unavailable","detail":"x"})"},
      {"connect", R"({"error": "rejected", "detail": 5})", R"({"ok":false,"reason":"rejected","detail":""})"},
      {"connect", R"({})", R"({"ok":false,"reason":"unavailable","detail":""})"},
      {"connect", R"({"publicKey": ")" + long300 + "\"}", R"({"ok":true,"publicKey":")" + long300 + "\"}"},
      {"sign", R"({"publicKey": "K"})", R"({"ok":false,"reason":"unavailable","detail":""})"},
      {"sign", R"({"signature": ")" + long300 + "\"}", R"({"ok":true,"signature":")" + long300.substr(0, 200) + "\"}"},
      {"sign", R"({"error": "rejected", "detail": ")" + accented + "\"}",
       R"({"ok":false,"reason":"rejected","detail":")" + accented.substr(0, 400) + "\"}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    EXPECT_EQ(answered(c.kind, c.body, &sent).dump(), c.result) << c.kind << " " << c.body;
    // No body in the table has a signedTransaction, so nothing may reach the broadcaster, not even
    // after an error.
    EXPECT_TRUE(sent.empty());
  }
}

// The wallet may only sign what it was handed: a signed transaction is broadcast only when its
// message is that of the transaction given to the page; a signature from the page wins outright.
TEST(WalletSign, OnlyTheTransactionHandedOutIsBroadcast) {
  const std::string same = base64::encode(transaction_bytes(kMessage, '\x7f'));
  // One byte more in the message is enough to make it a different transaction, although the
  // signature slot is the same as in `same`.
  const std::string other = base64::encode(transaction_bytes(kMessage + "x", '\x7f'));
  // An empty signature counts as none, so the second case goes on to the broadcaster, while the
  // first stops at the page's signature even though its transaction matches. `broadcast` holds
  // exactly what the broadcaster must have been given, the text unchanged.
  struct {
    std::string body;
    std::string result;
    std::vector<std::string> broadcast;
  } cases[] = {
      {R"({"signature": "sig", "signedTransaction": ")" + same + "\"}", R"({"ok":true,"signature":"sig"})", {}},
      {R"({"signature": "", "signedTransaction": ")" + same + "\"}", R"({"ok":true,"signature":"from-rpc"})", {same}},
      {R"({"signedTransaction": ")" + other + "\"}",
       R"({"ok":false,"reason":"unavailable","detail":"The signed transaction does not match the transaction to sign"})",
       {}},
      // Not base64 at all: the broadcaster's own check refuses it.
      {R"({"signedTransaction": "not base64!"})", R"({"ok":true,"signature":"from-rpc"})", {"not base64!"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    EXPECT_EQ(answered("sign", c.body, &sent).dump(), c.result) << c.body;
    EXPECT_EQ(sent, c.broadcast) << c.body;
  }
  // The default broadcaster refuses what is not base64 before any request.
  EXPECT_EQ(rpc_send("not base64!").dump(),
            R"({"ok":false,"reason":"unavailable","detail":"Malformed signed transaction"})");
}

TEST(WalletSign, ChecksItsTextsBeforeAnyAttempt) {
  // '2' is in the base58 alphabet, so these long texts pass or fail by their length alone:
  // MAX_TX_CHARS is still accepted, one more is not.
  const std::string max_tx(MAX_TX_CHARS, '2');
  struct {
    std::string tx, key, detail;
  } cases[] = {
      {max_tx, kKey, "Could not open the browser"},  // passes the check
      {max_tx + "2", kKey, "Malformed transaction"},
      {"", kKey, "Malformed transaction"},
      {"abc0", kKey, "Malformed transaction"},
      {"abcO", kKey, "Malformed transaction"},
      {"abcI", kKey, "Malformed transaction"},
      {"abcl", kKey, "Malformed transaction"},
      {"abc def", kKey, "Malformed transaction"},
      {kTx, std::string(65, 'k'), "Malformed wallet address"},
      {kTx, "", "Malformed wallet address"},
      {kTx, "key0", "Malformed wallet address"},
      {"0", "0", "Malformed transaction"},
  };
  for (const auto& c : cases) {
    int opened = 0;
    // The opener counts its call and then reports failure, so a text that passes the checks ends
    // at once with "Could not open the browser" and does not wait out the 30 seconds.
    json r = sign_and_send(c.tx, c.key, 30, [&](const std::string&) { return ++opened, false; });
    EXPECT_EQ(r.dump(), R"({"ok":false,"reason":"unavailable","detail":")" + c.detail + "\"}") << c.tx << " " << c.key;
    // A refused text must be stopped before the browser is opened, so the opener may run just for
    // the case that passes. The last row has both texts bad and shows that the transaction is
    // checked first.
    EXPECT_EQ(opened, c.detail == "Could not open the browser" ? 1 : 0);
  }
}

TEST(WalletAttempt, EveryWayOutTakesTheServerDown) {
  int port = 0;
  auto remember = [&](const std::string& url) {
    port = parse(url).port;
    return false;
  };
  EXPECT_EQ(connect_wallet(30, remember)["detail"], "Could not open the browser");
  // A refused connection means that nothing listens on the port any more. This is checked after
  // each way out, since a server left behind would keep taking answers for an attempt that is
  // over.
  EXPECT_EQ(testutil::connect_loopback(port), -1);

  EXPECT_THROW(connect_wallet(30,
                              [&](const std::string& url) -> bool {
                                // The port has to be stored before the throw, or there would be
                                // nothing to check afterwards. The exception must reach the
                                // caller, and the server must be gone all the same.
                                port = parse(url).port;
                                throw std::runtime_error("no opener");
                              }),
               std::runtime_error);
  EXPECT_EQ(testutil::connect_loopback(port), -1);

  Page page;
  EXPECT_EQ(sign_and_send(kTx, kKey, 0.2,
                          [&](const std::string& url) {
                            page = parse(url);
                            return true;
                          })
                .dump(),
            R"({"ok":false,"reason":"unavailable","detail":"Timed out waiting for Phantom"})");
  EXPECT_EQ(page.kind, "sign");
  // The address is still well formed, but a signature posted after the timeout finds no server to
  // take it.
  EXPECT_EQ(testutil::raw_exchange(page.port, post(page, R"({"signature": "late"})")).status, 0);
}

// The system browser (a stand-in xdg-open that records what it was started with) is started on the
// wallet page's address itself, its only argument, and nothing is written for it in the data folder.
TEST(WalletAttempt, TheSystemBrowserIsStartedOnTheWalletPageItself) {
  testutil::ScopedHome home;
  testutil::TempDir dir;
  const std::string record = dir / "opened";
  testutil::ScopedEnv path("PATH", std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/accounts:" + std::getenv("PATH"));
  testutil::ScopedEnv log("KORRIN_FAKE_BROWSER_LOG", record);
  testutil::ScopedEnv mode("KORRIN_FAKE_BROWSER", "record");
  // Without an opener of its own the call starts the system browser. It blocks until it is
  // answered, so it runs on another thread while this one reads the address from the record and
  // answers.
  auto attempt = std::async(std::launch::async, [] { return connect_wallet(30); });
  // The stand-in writes its record and ends before the attempt waits for an answer.
  std::string text;
  // Waits for a line inside the record and not just for the file, which may exist while it is
  // still being written. The limit is 400 * 25 ms, about 10 seconds.
  for (int i = 0; i < 400 && text.find("\nown session\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = testutil::exists(record) ? testutil::read_file(record) : "";
  }
  const std::string head = "argc=1\narg1=";
  // rfind with position 0 tests for a prefix. If it fails the test returns here, and the future's
  // destructor then waits until the unanswered attempt has timed out.
  ASSERT_EQ(text.rfind(head + "http://127.0.0.1:", 0), 0u) << text;
  const Page p = parse(text.substr(head.size(), text.find('\n', head.size()) - head.size()));
  EXPECT_EQ(p.kind, "connect");
  EXPECT_EQ(p.nonce.size(), 32u);
  EXPECT_EQ(answer(p, R"({"publicKey": "K1"})"), 204);
  EXPECT_EQ(attempt.get().dump(), R"({"ok":true,"publicKey":"K1"})");
  EXPECT_FALSE(testutil::exists(home.path() + "/.korrin"));
}

// Answers that arrive together: exactly one is taken, whole.
TEST(WalletAttempt, OneOfConcurrentAnswersIsTaken) {
  std::atomic<int> accepted{0};
  json r = connect_wallet(30, [&](const std::string& url) {
    Page p = parse(url);
    std::vector<std::future<int>> posts;
    // Each post gets a thread of its own. `i` is captured by value because the loop goes on
    // changing it while the posts run.
    for (int i = 0; i < 16; ++i)
      posts.push_back(std::async(std::launch::async, [p, i] {
        return answer(p, R"({"publicKey": "K)" + std::to_string(i) + "\"}");
      }));
    for (auto& f : posts) accepted += f.get() == 204;
    return true;
  });
  // All 16 are answered with 204 though one is taken, so the result alone tells which.
  EXPECT_EQ(accepted.load(), 16);
  ASSERT_EQ(r["ok"], true);
  const std::string key = r["publicKey"];
  EXPECT_EQ(key[0], 'K');
  // The number behind the K must be one that was posted, 0 to 15; pieces of two answers run
  // together would not pass as such a number.
  EXPECT_LT(std::stoi(key.substr(1)), 16);
}

// A page may start attempt after attempt, each waiting without end. Of each kind only the newest
// few go on waiting (a server and a thread each): each one beyond them ends an older one as timed
// out, and the wallet's answer still reaches the ones left.
TEST(WalletAttempt, OfEachKindOnlyTheNewestFewWait) {
  const std::string timed_out = wallet_failure("unavailable", "Timed out waiting for Phantom").dump();
  std::mutex mu;
  std::vector<Page> pages;
  const OpenUrl open = [&](const std::string& url) {
    // The attempts run at the same time and each calls this opener from its own thread, so the
    // shared list needs the lock.
    std::lock_guard<std::mutex> lock(mu);
    pages.push_back(parse(url));
    return true;
  };
  const json rejected = wallet_failure("rejected", "no");
  const struct {
    const char* kind;
    std::function<json(double timeout)> attempt;
  } kinds[] = {
      {"connect", [&](double t) { return connect_wallet(t, open); }},
      {"sign", [&](double t) { return sign_and_send(kTx, kKey, t, open); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // With N for WAITS_OF_A_KIND, 2N + 1 attempts are started and N + 1 must end early, which
    // leaves N waiting. Were N 4, that would be 9 started, 5 ended early and 4 answered late.
    const testutil::WaitAnswers answers = testutil::answers_of_parked_waits(
        2 * WAITS_OF_A_KIND + 1, WAITS_OF_A_KIND + 1, [&](double t) { return k.attempt(t).dump(); }, [&] {
          std::lock_guard<std::mutex> lock(mu);
          // The answer goes to every page ever opened, including those whose attempt has ended.
          // Their servers are gone, so the status is not checked here; the results below tell
          // which attempts were reached.
          for (const Page& p : pages) answer(p, R"({"error": "rejected", "detail": "no"})");
        });
    EXPECT_EQ(answers.early, std::vector<std::string>(WAITS_OF_A_KIND + 1, timed_out));
    EXPECT_EQ(answers.late, std::vector<std::string>(WAITS_OF_A_KIND, rejected.dump()));
    // The next kind must not post to the pages of this one.
    pages.clear();
  }
}

TEST(WalletPages, ValuesGoInAsStringLiterals) {
  const std::string connect = connect_page("n0nce");
  EXPECT_NE(connect.find("<title>Connect Phantom</title>"), std::string::npos);
  EXPECT_NE(connect.find(">Connecting to Phantom\xE2\x80\xA6</p>"), std::string::npos);
  EXPECT_NE(connect.find("var nonce = \"n0nce\";"), std::string::npos);
  // No placeholder may be left unfilled in the finished page.
  EXPECT_EQ(connect.find("{{"), std::string::npos);
  const std::string sign = sign_page("n\"1", "tx", "caf\xC3\xA9");
  EXPECT_NE(sign.find("<title>Create token account</title>"), std::string::npos);
  EXPECT_NE(sign.find(">Opening Phantom to create your Mestrove token account\xE2\x80\xA6</p>"), std::string::npos);
  EXPECT_NE(sign.find(R"(var nonce = "n\"1", tx = "tx", expected = "caf\u00e9";)"), std::string::npos) << sign;
}

}  // namespace
}  // namespace core::phantom_bridge
