#include "core/storage/s3_upload.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/https_server.h"
#include "support/test_util.h"

namespace s3 = core::storage::s3_upload;
using testutil::Behaviour;
using testutil::HttpsServer;
using testutil::TestCa;

namespace {

std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Behaviour behave(Behaviour::Mode mode, int status = 200, const char* reason = "OK",
                 std::uint64_t after_bytes = 0) {
  Behaviour b;
  b.mode = mode;
  b.status = status;
  b.reason = reason;
  b.after_bytes = after_bytes;
  return b;
}

// A failed assertion must not leave the test waiting forever on an upload still in flight.
struct CancelOnExit {
  core::CancelFlag& flag;
  ~CancelOnExit() { flag.set(); }
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A failure reason with its whole seconds written as "Ns": how long an upload took depends on the
// machine, and the rounding has its own table below.
std::string any_seconds(const std::string& reason) {
  return std::regex_replace(reason, std::regex(", [0-9]+s\\)$"), ", Ns)");
}

class UploadTest : public ::testing::Test {
 protected:
  std::string make_file(const std::string& name, const std::string& data) {
    std::string p = dir / name;
    testutil::write_file(p, data);
    return p;
  }
  core::storage::s3_upload::json put(const std::string& path, const std::string& url,
                                     double cpu_limit = 100) {
    return s3::upload_checked_file(path, url, cancel, cpu_limit);
  }

  testutil::ScopedHome home;
  testutil::TempDir dir;
  TestCa ca;
  testutil::ScopedTrust trust{ca};
  core::CancelFlag cancel;
  // Proxy settings of the machine running the tests must not leak into these cases.
  testutil::ScopedEnv no_https_proxy{"https_proxy", std::nullopt};
  testutil::ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", std::nullopt};
};

TEST_F(UploadTest, PutsTheWholeFileWithExplicitLengthAndNothingElse) {
  HttpsServer server(ca.issue({"IP:127.0.0.1"}));
  // Above libcurl's threshold for asking Expect: 100-continue.
  std::string data = random_bytes(3 * 1024 * 1024 + 17);
  auto result = put(make_file("clip.mp4", data), server.url("/b/k?X-Amz-Signature=s%2Fx&a=1"));
  EXPECT_EQ(result.dump(), R"({"ok":true})");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/b/k?X-Amz-Signature=s%2Fx&a=1");
  EXPECT_EQ(r.body, data);
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(data.size()));
}

TEST_F(UploadTest, EmptyFileIsSentWithLengthZero) {
  HttpsServer server(ca.issue({"IP:127.0.0.1"}));
  auto result = put(make_file("empty", ""), server.url());
  EXPECT_EQ(result.dump(), R"({"ok":true})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
}

// Every refusal before the first byte of the body: no request reaches the server and the
// reason counts nothing sent.
TEST_F(UploadTest, RefusesUntrustedServersAndOtherSchemes) {
  TestCa other("Some Other CA");
  HttpsServer good(ca.issue({"IP:127.0.0.1"}));
  HttpsServer wrong_ca(other.issue({"IP:127.0.0.1"}));
  HttpsServer wrong_host(ca.issue({"DNS:uploads.example.com"}));
  std::string target = dir / "written-by-file-url";
  std::string data = random_bytes(1000);
  std::string file = make_file("clip", data);

  struct Case {
    std::string name;
    std::string url;
    HttpsServer* server;
    std::string why;  // a word of the transport's error text
  } cases[] = {
      {"untrusted CA", wrong_ca.url(), &wrong_ca, "certificate"},
      {"certificate for another host", wrong_host.url(), &wrong_host, "certificate"},
      {"plain http", "http://127.0.0.1:" + std::to_string(good.port()) + "/b/k", &good, "disabled"},
      {"file url", "file://" + target, nullptr, "disabled"},
      // A presigned URL never carries credentials; libcurl would send them as Basic auth.
      {"user and password", good.url("/b/k?X-Sig=abc", "user:pass@127.0.0.1"), &good, "user name or password"},
      {"user only", good.url("/b/k", "AKIA@127.0.0.1"), &good, "user name or password"},
      {"password only", good.url("/b/k", ":pass@127.0.0.1"), &good, "user name or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = put(file, c.url);
    EXPECT_EQ(result["ok"], false);
    std::string reason = result["reason"];
    EXPECT_TRUE(ends_with(any_seconds(reason), " (after 0 of 1000 bytes, Ns)")) << reason;
    EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
    if (c.server) {
      EXPECT_TRUE(c.server->requests().empty());
    }
  }
  EXPECT_FALSE(testutil::exists(target));
}

TEST_F(UploadTest, IgnoresCertificatesOfTheSystemStore) {
  TestCa system_only("System Store CA");
  HttpsServer server(system_only.issue({"IP:127.0.0.1"}));
  testutil::ScopedSystemTrust system_store(system_only, dir.path());

  auto result = put(make_file("clip", "x"), server.url());
  EXPECT_EQ(result["ok"], false) << result.dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, ServerRefusalsCarryWhatWasSent) {
  std::string data = random_bytes(2 * 1024 * 1024);
  std::string file = make_file("clip", data);
  std::string size = std::to_string(data.size());
  HttpsServer server(ca.issue({"IP:127.0.0.1"}));

  // 403 after the whole body: both counts are the file's size.
  server.set_behaviour(behave(Behaviour::kNormal, 403, "Forbidden"));
  auto r = put(file, server.url());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(any_seconds(r["reason"]), "HTTP Error 403: Forbidden (after " + size + " of " + size + " bytes, Ns)");

  // A redirect is a failure; the new location is never asked.
  Behaviour redirect = behave(Behaviour::kRedirect);
  redirect.location = server.url("/elsewhere");
  server.set_behaviour(redirect);
  r = put(file, server.url());
  EXPECT_EQ(any_seconds(r["reason"]), "HTTP Error 307: Temporary Redirect (after " + size + " of " + size + " bytes, Ns)");
  EXPECT_EQ(server.requests().size(), 2u);

  // Answer before the body, and a connection dropped halfway: failures with the suffix.
  server.set_behaviour(behave(Behaviour::kAnswerEarly, 403, "Forbidden"));
  r = put(file, server.url());
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(ends_with(any_seconds(r["reason"]), " of " + size + " bytes, Ns)")) << r.dump();

  server.set_behaviour(behave(Behaviour::kCloseMidBody, 200, "OK", 100000));
  r = put(file, server.url());
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(ends_with(any_seconds(r["reason"]), " of " + size + " bytes, Ns)")) << r.dump();
  EXPECT_EQ(std::string(r["reason"]).find(" (after 0 of"), std::string::npos) << r.dump();
}

TEST_F(UploadTest, CancelEndsAnUploadWhoseServerStoppedReading) {
  Behaviour stall = behave(Behaviour::kStall, 200, "OK", 1 << 20);
  stall.keep_bodies = false;
  HttpsServer server(ca.issue({"IP:127.0.0.1"}), stall);
  // Far more than the socket buffers hold, so the client is blocked on a full connection.
  std::string file = make_file("big", random_bytes(64 << 20));
  auto pending = std::async(std::launch::async, [&] { return put(file, server.url()); });
  CancelOnExit guard{cancel};
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  // Give the client time to fill the connection, so the cancel meets a stalled send rather than a
  // pull of the body.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel.set();
  // Bounded only so a hang fails the test instead of stopping the run.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pending.get().dump(), R"({"ok":false,"reason":"cancelled"})");
}

TEST_F(UploadTest, LoadGateWaitsUntilCancelled) {
  HttpsServer server(ca.issue({"IP:127.0.0.1"}));
  std::string file = make_file("clip", "abc");
  // No measured load is ever below a negative limit.
  auto pending = std::async(std::launch::async, [&] { return put(file, server.url(), -1); });
  CancelOnExit guard{cancel};
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout);
  cancel.set();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(pending.get()["reason"], "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, FileProblemsGiveTheErrorTextWithoutSuffix) {
  std::string real = make_file("real", "abc");
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);

  auto r = put(link, "https://127.0.0.1:1/x");  // a link put in place after the path check
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(std::string(r["reason"]).find("(after"), std::string::npos) << r.dump();
  EXPECT_NE(std::string(r["reason"]).find("symbolic links"), std::string::npos) << r.dump();
  EXPECT_EQ(put(folder, "https://127.0.0.1:1/x")["reason"], s3::REASON_NOT_REGULAR);
  EXPECT_EQ(put(dir / "missing", "https://127.0.0.1:1/x")["reason"],
            "'" + dir / "missing" + "': No such file or directory");
}

TEST_F(UploadTest, FailuresReportTheSystemProxyEvenForBypassedHosts) {
  HttpsServer server(ca.issue({"IP:127.0.0.1"}), behave(Behaviour::kNormal, 403, "Forbidden"));
  testutil::ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  testutil::ScopedEnv bypass("no_proxy", "127.0.0.1");
  auto r = put(make_file("clip", "abcd"), server.url());
  EXPECT_EQ(r["reason"], "HTTP Error 403: Forbidden (after 4 of 4 bytes, 0s, via system proxy)");
}

TEST(UploadText, FailureReasonRoundsHalfToEven) {
  struct {
    double seconds;
    const char* text;
  } cases[] = {{2.5, "e (after 1 of 2 bytes, 2s)"}, {3.5, "e (after 1 of 2 bytes, 4s)"},
               {0.4, "e (after 1 of 2 bytes, 0s)"}, {0.6, "e (after 1 of 2 bytes, 1s)"}};
  for (const auto& c : cases) EXPECT_EQ(s3::failure_reason("e", 1, 2, c.seconds, false), c.text);
}

TEST(UploadCores, CoreCountIsPositive) { EXPECT_GE(s3::cpu_core_count(), 1); }

}  // namespace

namespace {

TEST_F(UploadTest, OnlyRegularFilesUnderTheRootsAreSent) {
  HttpsServer server(ca.issue({"IP:127.0.0.1"}));
  std::string drive = dir / "drive";
  std::string staging = dir / "staging";
  std::filesystem::create_directories(drive + "/TeslaCam");
  std::filesystem::create_directories(staging);
  std::string clip = drive + "/TeslaCam/clip.mp4";
  testutil::write_file(clip, "clip");
  testutil::write_file(staging + "/a.csv", "csv");
  std::string outside = make_file("outside.bin", "x");
  std::string link = drive + "/link.mp4";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::vector<std::string> roots = {drive, staging};

  struct {
    std::string path;
    std::vector<std::string> roots;
    bool ok;
  } cases[] = {
      {clip, roots, true},
      {staging + "/a.csv", roots, true},
      {clip, {}, false},
      {outside, roots, false},
      {link, roots, false},
      {drive + "/TeslaCam", roots, false},
      {drive + "/missing.mp4", roots, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = s3::upload_file(c.path, server.url(), cancel, 100, c.roots);
    if (c.ok) {
      EXPECT_EQ(r.dump(), R"({"ok":true})");
    } else {
      EXPECT_EQ(r["reason"], s3::REASON_NOT_REGULAR);
    }
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UploadTest, SetCancelFlagWinsOverEverything) {
  cancel.set();
  // A path outside every root still answers "cancelled": the flag is tested before the path, and
  // so before the load gate that follows the path check.
  auto r = s3::upload_file("/nowhere", "https://127.0.0.1:1/x", cancel, -1, {});
  EXPECT_EQ(r.dump(), R"({"ok":false,"reason":"cancelled"})");
}

}  // namespace
