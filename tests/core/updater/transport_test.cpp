#include "core/updater/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>

#include "core/digest.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/storage/s3_upload.h"
#include "support/https_server.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using namespace std::chrono_literals;
using testutil::HttpsServer;
using testutil::Reply;
using testutil::TestCa;
using testutil::thrown_repr;

std::string random_bytes(size_t n, unsigned seed = 5) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Reply body(std::string bytes) { return Reply::with_body(std::move(bytes)); }

std::vector<std::string> header_names(const testutil::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

class TransportTest : public ::testing::Test {
 protected:
  std::string fetch(const std::string& path, size_t limit = 1024, double seconds = 5, double idle = 5) {
    return fetch_limited(server.url(path), "Korrin/9.9 (linux; x86_64)", limit, monotonic() + seconds, idle);
  }
  std::string updates(const std::string& name = "") const {
    return home.path() + "/.korrin/updates" + (name.empty() ? "" : "/" + name);
  }
  std::vector<std::string> updates_listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(updates())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::ScopedHome home;
  testutil::TempDir dir;
  TestCa ca;
  testutil::ScopedTrust trust{ca};
  HttpsServer server{ca.issue({"IP:127.0.0.1"})};
  testutil::ScopedNoProxy no_proxy;
};

TEST_F(TransportTest, FetchReadsUpToItsLimitAndSendsOnlyHostAndUserAgent) {
  server.route("/exact", body(std::string(1024, 'm')));
  server.route("/over", body(std::string(1025, 'm')));
  server.route("/empty", body(""));
  Reply endless;
  endless.send_length = false;
  endless.endless = true;
  server.route("/endless", endless);
  server.route("/moved", Reply::redirect(302, server.url("/exact?again=1")));

  EXPECT_EQ(fetch("/exact"), std::string(1024, 'm'));
  EXPECT_EQ(fetch("/empty"), "");
  EXPECT_EQ(fetch("/moved"), std::string(1024, 'm'));  // redirects to https are followed
  const std::string over = "UpdateError('update fetch exceeded its 1024-byte limit')";
  EXPECT_EQ(thrown_repr([&] { fetch("/over"); }), over);
  EXPECT_EQ(thrown_repr([&] { fetch("/endless"); }), over);

  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Host", "User-Agent"})) << r.target;
    EXPECT_EQ(r.header("User-Agent"), "Korrin/9.9 (linux; x86_64)");
  }
}

// What the HTTP client itself refuses reaches the caller as its own error, unchanged.
TEST_F(TransportTest, FetchPassesOnTheClientsRefusals) {
  TestCa other("System Store CA");
  HttpsServer system_only(other.issue({"IP:127.0.0.1"}));
  system_only.route("/m", body("signed?"));
  testutil::ScopedSystemTrust system_store(other, dir.path());

  server.route("/missing", Reply::with_status(404, "Not Found"));
  server.route("/to-http", Reply::redirect(301, "http://127.0.0.1:" + std::to_string(server.port()) + "/plain"));
  Reply short_body = body("12345");
  short_body.content_length = "10";
  server.route("/short", short_body);
  server.route("/to-credentials",
               Reply::redirect(302, "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/short"));

  struct Case {
    const char* name;
    std::string url;
    std::string kind;
    std::string words;
  } cases[] = {
      {"status 404", server.url("/missing"), "HTTPError", "HTTP Error 404: Not Found"},
      {"redirect to http", server.url("/to-http"), "URLError", "http"},
      {"plain http", "http://127.0.0.1:" + std::to_string(server.port()) + "/x", "URLError", "http"},
      {"CA trusted only by the system store", system_only.url("/m"), "URLError", "certificate"},
      {"body shorter than announced", server.url("/short"), "IncompleteRead", "5 bytes remaining"},
      {"user and password in the URL", "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/short",
       "URLError", "denied"},
      {"redirect to a URL with a password", server.url("/to-credentials"), "URLError", "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = thrown_repr([&] { fetch_limited(c.url, "ua", 1024, monotonic() + 5, 5); });
    EXPECT_EQ(got.substr(0, c.kind.size() + 1), c.kind + "(") << got;
    EXPECT_NE(got.find(c.words), std::string::npos) << got;
  }
  EXPECT_TRUE(system_only.requests().empty());
  for (const auto& r : server.requests()) {
    EXPECT_NE(r.target, "/plain");
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  }
}

// Each fetch ends with the deadline's own error, and the deadline cut the wait short: the trickling
// server was still sending when the client hung up (a fetch that waited for the body's end, then
// found the deadline passed, would have taken all of it).
TEST_F(TransportTest, FetchKeepsToItsDeadline) {
  Reply trickle = body(std::string(200, 't'));
  trickle.trickle = 25ms;  // five seconds in all, never idle for long
  server.route("/trickle", trickle);
  Reply late = body("0123456789");
  late.pause_after = 9;
  late.pause = 700ms;  // the last byte comes after the deadline
  server.route("/late", late);
  Reply stalled = body("abc");
  stalled.content_length = "4";
  stalled.stall = true;
  server.route("/stalled", stalled);

  const std::string deadline = "UpdateError('update fetch exceeded its total deadline')";
  EXPECT_EQ(thrown_repr([&] { fetch_limited(server.url("/trickle"), "ua", 1024, monotonic() - 0.001, 5); }),
            deadline);
  EXPECT_TRUE(server.requests().empty());  // a passed deadline opens no connection

  EXPECT_EQ(thrown_repr([&] { fetch("/trickle", 1024, 0.4); }), deadline);
  EXPECT_EQ(thrown_repr([&] { fetch("/late", 1024, 0.4); }), deadline);
  // A server that falls silent is dropped after the idle time-out when that comes first.
  EXPECT_EQ(thrown_repr([&] { fetch("/stalled", 1024, 5, 0.3); }),
            "TimeoutError('the read operation timed out')");
  server.stop();
  EXPECT_LT(server.body_bytes_sent("/trickle"), 200u) << "not held until the body ends";
}

TEST_F(TransportTest, DownloadStreamsHashesAndRenamesOnlyAWholeVerifiedArtifact) {
  const std::string artifact = random_bytes(3 * CHUNK + 12345);
  const std::string hash = digest::sha256_hex(artifact);
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.route("/builds/Korrin-2.0.tar.gz", body(artifact));
  std::filesystem::create_directories(updates());
  // Interrupted runs: one of an earlier build, one of this build's kind for another artifact.
  testutil::write_file(updates("Korrin-2.0.tar.gz.part"), std::string(10 * CHUNK, 'x'));
  testutil::write_file(updates("Korrin-1.9.tar.gz.part.tmp.0123456789"), std::string(CHUNK, 'x'));
  testutil::write_file(updates("Korrin-2.0.tar.gz"), "an earlier download");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  testing::internal::CaptureStdout();
  std::string path =
      download(server.url("/builds/Korrin-2.0.tar.gz?X-Token=abc&code=xyz"), upper,
               static_cast<std::int64_t>(artifact.size()),
               [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); })
          .path;
  std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(path, updates("Korrin-2.0.tar.gz"));
  EXPECT_EQ(testutil::read_file(path), artifact);
  EXPECT_EQ(updates_listing(), std::vector<std::string>{"Korrin-2.0.tar.gz"});
  EXPECT_EQ(printed, "[updater] downloaded Korrin-2.0.tar.gz (" + std::to_string(artifact.size()) +
                         " bytes, hash verified)\n");
  ASSERT_FALSE(progress.empty());
  const std::pair<std::uint64_t, std::uint64_t> whole{artifact.size(), artifact.size()};
  EXPECT_EQ(progress.back(), whole);
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_LE(progress[i].first - progress[i - 1].first, CHUNK);
  }
  EXPECT_GE(progress.size(), 4u);  // about once per MiB
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header_names(reqs[0]), (std::vector<std::string>{"Host", "User-Agent"}));
  EXPECT_EQ(reqs[0].header("User-Agent"), "Korrin");
}

// A link or a hard link planted at the partial file's name (where a killed download left it)
// is never written through: the partial file takes a fresh name of its own, created afresh, and
// what lay at the old name goes without touching the file it leads to.
TEST_F(TransportTest, PartialFileIsPrivateAndNeverWrittenThroughALink) {
  server.route("/a.bin", body("artifact"));
  std::filesystem::create_directories(updates());
  const std::string hash = digest::sha256_hex("artifact");
  testutil::expect_untouched_through_links(updates("a.bin.part"), [&] {
    EXPECT_EQ(testutil::read_file(download(server.url("/a.bin"), hash, 8).path), "artifact");
    EXPECT_EQ(updates_listing(), std::vector<std::string>{"a.bin"});
  });

  mode_t old_mask = ::umask(0);
  std::string path = download(server.url("/a.bin"), hash, 8).path;
  ::umask(old_mask);
  EXPECT_EQ(testutil::file_mode(path), 0600u);
}

// The verified artifact comes with a descriptor on the file that was hashed: a file that takes its
// name afterwards (another user's, in a folder they may write) is not what that descriptor reads.
TEST_F(TransportTest, DownloadKeepsTheHashedFileOpen) {
  server.route("/a.tar.gz", body("the verified bytes"));
  const VerifiedArtifact got = download(server.url("/a.tar.gz"), digest::sha256_hex("the verified bytes"), 18);
  ASSERT_TRUE(got.fd.valid());
  testutil::write_file(dir / "theirs", "their bytes");
  ASSERT_EQ(::rename((dir / "theirs").c_str(), got.path.c_str()), 0);
  std::string read(64, '\0');
  const ssize_t n = ::pread(got.fd.get(), read.data(), read.size(), 0);
  ASSERT_GE(n, 0);
  EXPECT_EQ(read.substr(0, static_cast<size_t>(n)), "the verified bytes");
}

// Every refusal ends with no partial file and nothing at the final path.
TEST_F(TransportTest, DownloadRefusalsLeaveNothingBehind) {
  const std::string artifact = "hello world";  // 11 bytes
  const std::string hash = digest::sha256_hex(artifact);
  const auto size = static_cast<std::int64_t>(artifact.size());
  auto route = [&](const std::string& path, Reply r) {
    server.route(path, std::move(r));
    return server.url(path);
  };
  Reply announced_10 = body("hello worl");
  Reply one_more = body(artifact + "!");
  one_more.send_length = false;
  Reply short_unannounced = body("hello");
  short_unannounced.send_length = false;
  Reply short_announced = body("hello");
  short_announced.content_length = "11";
  Reply bad_length = body(artifact);
  bad_length.content_length = "11x";
  Reply endless;
  endless.send_length = false;
  endless.endless = true;
  Reply missing = Reply::with_status(404, "Not Found");
  Reply to_http = Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/x.bin");

  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    std::int64_t size;
    std::string error;  // the whole representation, or its start when it ends in "*"
  } cases[] = {
      {"wrong hash", route("/x.bin", body(artifact)), std::string(64, 'A'), size,
       "UpdateError('SHA-256 mismatch: expected " + std::string(64, 'A') + ", got " + hash + "')"},
      {"announced length differs", route("/len.bin", announced_10), hash, size,
       "UpdateError('artifact Content-Length 10 does not match signed size 11')"},
      {"announced length is no number", route("/badlen.bin", bad_length), hash, size,
       "UpdateError('invalid artifact Content-Length')"},
      {"one byte too many", route("/more.bin", one_more), hash, size,
       "UpdateError('artifact exceeded its signed size')"},
      {"endless body", route("/endless.bin", endless), hash, size,
       "UpdateError('artifact exceeded its signed size')"},
      {"ends early", route("/short.bin", short_unannounced), hash, size,
       "UpdateError('artifact ended at 5 bytes, expected signed size 11')"},
      {"cut short of its announced length", route("/cut.bin", short_announced), hash, size,
       "IncompleteRead(*"},
      {"status 404", route("/gone.bin", missing), hash, size, "HTTPError('HTTP Error 404: Not Found')"},
      {"redirect to http", route("/redir.bin", to_http), hash, size, "URLError(*"},
      {"size 0", server.url("/x.bin"), hash, 0, "UpdateError('artifact has an invalid signed size')"},
      {"size above 2 GiB", server.url("/x.bin"), hash, MAX_ARTIFACT_BYTES + 1,
       "UpdateError('artifact has an invalid signed size')"},
      {"2 GiB passes the size test", server.url("/x.bin"), hash, MAX_ARTIFACT_BYTES,
       "UpdateError('artifact Content-Length 11 does not match signed size 2147483648')"},
      {"URL naming a folder", server.url("/builds/"), hash, size,
       "UpdateError('artifact URL names no file: *"},
      {"URL naming the parent", server.url("/builds/..?x=1"), hash, size,
       "UpdateError('artifact URL names no file: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = thrown_repr([&] { download(c.url, c.sha256, c.size); });
    if (c.error.back() == '*')
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << got;
    else
      EXPECT_EQ(got, c.error);
    EXPECT_TRUE(updates_listing().empty());
  }
}

// With a data folder another user could write (root run with that user's HOME), they swapped
// their own archive in once its hash had been checked, and it was installed and run. Nothing is
// downloaded into a folder that is not this user's alone.
TEST_F(TransportTest, DownloadsOnlyIntoFoldersOfThisUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand folders to user nobody";
  server.route("/a.bin", body("artifact"));
  const std::string hash = digest::sha256_hex("artifact");
  const std::string data = home.path() + "/.korrin";
  auto make = [](const std::string& path, mode_t mode) {
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);  // past the umask
  };
  // Another user's folders are made by that user.
  auto as_nobody = [](const std::string& command) {
    return testutil::run({"runuser", "-u", "nobody", "--", "/bin/sh", "-c", command}).status;
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;
  } cases[] = {
      {"data folder writable by others", [&] { make(data, 0777); },
       "the data folder " + data + " (owner user 0 (root)) is writable by other users (mode 0777)"},
      {"data folder writable by another group",
       [&] {
         make(data, 0770);
         ASSERT_EQ(::chown(data.c_str(), 0, 65534), 0);  // nogroup
       },
       "the data folder " + data + " (owner user 0 (root)) is writable by other users (mode 0770)"},
      {"data folder of another user",
       [&] { ASSERT_EQ(as_nobody("mkdir -m 0700 '" + data + "'"), 0); },
       "the data folder " + data + " is owned by user 65534 (nobody), not by user 0 (root) who runs this program"},
      {"updates folder of another user",
       [&] {
         make(data, 0777);
         ASSERT_EQ(as_nobody("mkdir -m 0755 '" + updates() + "'"), 0);
         ::chmod(data.c_str(), 0700);
       },
       "the updates folder " + updates() +
           " is owned by user 65534 (nobody), not by user 0 (root) who runs this program"},
      {"updates folder writable by others",
       [&] {
         make(data, 0700);
         make(updates(), 0777);
       },
       "the updates folder " + updates() + " (owner user 0 (root)) is writable by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::remove_tree(data);
    // The home folder is another user's to write in while the case is set up, so that user can
    // make the data folder; then it is ours alone again.
    ::chmod(home.path().c_str(), 0777);
    c.arrange();
    ::chmod(home.path().c_str(), 0700);
    EXPECT_EQ(thrown_repr([&] { download(server.url("/a.bin"), hash, 8); }),
              "UpdateError('refusing to update: " + c.refusal + "')");
    EXPECT_TRUE(server.requests().empty());
    if (testutil::exists(updates())) {
      EXPECT_TRUE(updates_listing().empty());
    }
  }

  // A data folder moved elsewhere and linked from the home: a link to another user's folder is
  // refused, one to a folder of ours takes the download.
  fsutil::remove_tree(data);
  const testutil::TempDir elsewhere;
  const std::string theirs = elsewhere.path() + "/theirs", ours = elsewhere.path() + "/ours";
  make(theirs, 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), data.c_str()), 0);
  EXPECT_EQ(thrown_repr([&] { download(server.url("/a.bin"), hash, 8); }),
            "UpdateError('refusing to update: the data folder " + data + " is not ours alone: " + theirs +
                " is owned by user 65534 (nobody), not by user 0 (root) who runs this program')");
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(::unlink(data.c_str()), 0);
  make(ours, 0700);
  ASSERT_EQ(::symlink(ours.c_str(), data.c_str()), 0);
  const VerifiedArtifact got = download(server.url("/a.bin"), hash, 8);
  EXPECT_EQ(testutil::read_file(ours + "/updates/a.bin"), "artifact");
  EXPECT_EQ(got.sha256, hash);
}

TEST_F(TransportTest, DownloadKeepsToItsDeadlineAndIdleTimeOut) {
  Reply late = body("0123456789");
  late.pause_after = 9;
  late.pause = 700ms;
  server.route("/late.bin", late);
  Reply stalled = body("abc");
  stalled.content_length = "10";
  stalled.stall = true;
  server.route("/stalled.bin", stalled);
  const std::string hash = digest::sha256_hex("0123456789");

  EXPECT_EQ(thrown_repr([&] {
              download(server.url("/late.bin"), hash, 10, {}, {0.4, 5});
            }),
            "UpdateError('artifact download exceeded its total deadline')");
  EXPECT_EQ(thrown_repr([&] {
              download(server.url("/stalled.bin"), hash, 10, {}, {30, 0.3});
            }),
            "TimeoutError('the read operation timed out')");
  EXPECT_TRUE(updates_listing().empty());
}

// A server that keeps every read alive but sends too little: one byte at a time, or a burst and
// then a silence longer than the rate window yet shorter than the idle time-out. Each ends as too
// slow once a window has passed below the minimum (a short window here), with nothing left behind;
// the idle time-out and the deadline are far off, so only the rate can have ended it.
TEST_F(TransportTest, DownloadTooSlowOverTheRateWindowEnds) {
  const std::string artifact = random_bytes(4000);
  const std::string hash = digest::sha256_hex(artifact);
  Reply trickle = body(artifact);
  trickle.trickle = 20ms;  // 50 bytes a second, 80 s in all
  server.route("/trickle.bin", trickle);
  Reply silent = body(artifact);
  silent.pause_after = 100;
  silent.pause = 1500ms;
  server.route("/silent.bin", silent);
  const DownloadTiming timing{30, 10, 0.5, 16384};

  for (const char* path : {"/trickle.bin", "/silent.bin"}) {
    SCOPED_TRACE(path);
    const std::string got = thrown_repr([&] { download(server.url(path), hash, 4000, {}, timing); });
    EXPECT_TRUE(std::regex_match(
        got, std::regex(R"(UpdateError\('artifact download too slow: [0-9]+ bytes in [0-9]+\.[0-9] s, below the )"
                        R"(minimum of 16384 bytes/s'\))")))
        << got;
    EXPECT_TRUE(updates_listing().empty());
  }
  // The same files at the default minimum over a window longer than they take: whole, verified.
  EXPECT_EQ(testutil::read_file(download(server.url("/silent.bin"), hash, 4000, {}, {30, 10}).path), artifact);
}

}  // namespace
}  // namespace core::updater
