// The update check against a real loopback HTTPS channel, with manifests signed by the test key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/main_window.h"
#include "app/startup.h"
#include "core/base64.h"
#include "core/paths.h"
#include "core/storage/s3_upload.h"
#include "core/updater/flow.h"
#include "core/updater/log.h"
#include "core/updater/manifest.h"
#include "core/updater/pinned_key.h"
#include "core/updater/transport.h"
#include "platform/toolkit/fake_toolkit.h"
#include "support/ed25519_reference.h"
#include "support/https_server.h"
#include "support/test_util.h"
#include "test_manifest_key.h"

namespace core::updater {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::thrown_repr;

// The em dash in UTF-8, as it stands in the updater's log lines and in the window title.
const std::string DASH = "\xE2\x80\x94";

// Gives the raw 64-byte signature. The test key is kept as a hexadecimal seed, so it is turned
// into bytes first.
std::string sign(const std::string& bytes) {
  return testutil::ed25519_ref::sign(testutil::unhex(testkey::SEED_HEX), bytes);
}
// The form the channel serves: 64 bytes make 88 base64 characters, a length the oversized and
// line-break cases below count on.
std::string signature_text(const std::string& bytes) { return base64::encode(sign(bytes)); }

Reply body(std::string bytes) { return Reply::with_body(std::move(bytes)); }
Reply not_found() { return Reply::with_status(404, "Not Found"); }

// A manifest offering `entry` to this machine ("linux") with `sequence` (JSON text).
std::string manifest(
    const std::string& sequence,
    const std::string& entry =
        R"({"version": "2.0.0", "file": "builds/Korrin-2.0.0.tar.gz", "sha256": "ab12", "size": 1234})") {
  return R"({"sequence": )" + sequence + R"(, "platforms": {"mac-arm64": {"version": "9"}, "linux": )" +
         entry + "}}";
}

// Each test gets its own home folder, program folder, certificate authority and HTTPS server, so
// marks, log lines and requests never carry over from one test to the next. A test publishes a
// manifest, calls run_check(), then compares the result, the new log lines and the state file.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "prog");
    testutil::write_file(dir / "prog/Korrin", "");
    ::chmod((dir / "prog/Korrin").c_str(), 0755);
    build_env("prod");
  }

  // Replaces the file, so a test can turn the same installation into a build of another
  // environment between two checks.
  void build_env(const std::string& name) { testutil::write_file(dir / "prog/BUILD_ENV", name + "\n"); }
  // Serves `manifest` and, unless given another, the base64 of its signature by the test key.
  void publish(const std::string& manifest_bytes, std::optional<Reply> signature = {}) {
    // The signature covers the exact bytes served, so both routes are set from the same string.
    // Calling this again replaces both answers, which the tests that loop over cases rely on.
    server.route("/korrin-manifest.json", body(manifest_bytes));
    server.route("/korrin-manifest.json.sig",
                 signature.value_or(body(signature_text(manifest_bytes) + "\n")));
  }
  std::string state_file() const { return home.path() + "/.korrin/update_state.json"; }
  // The text is compared byte for byte, spacing included, so a rewrite of equal content can be
  // noticed. "(none)" tells an absent file from an empty one.
  std::string state() const {
    return testutil::exists(state_file()) ? testutil::read_file(state_file()) : "(none)";
  }
  void set_state(const std::string& text) {
    // The home folder starts out empty, so the folder has to be made before a test can plant a
    // state ahead of the first check.
    std::filesystem::create_directories(home.path() + "/.korrin");
    testutil::write_file(state_file(), text);
  }
  // The updater's log lines since the last call.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::ifstream in(paths::diag_log_path());
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
      auto at = line.find("  [updater] ");
      // The marker is 12 characters long, two spaces before and one after the bracketed name, so
      // what is left is the message without its time stamp.
      if (n >= lines_seen_ && at != std::string::npos) out.push_back(line.substr(at + 12));
      if (n >= lines_seen_) ++lines_seen_;
    }
    return out;
  }
  // check(), its result as JSON text, its error as Kind('message'), or "none".
  std::string run_check(const std::string& version = "1.0.0") {
    std::string out;
    std::string error = thrown_repr([&] {
      // Standard output is captured only around the check. GoogleTest allows one capture at a
      // time, so the catch block must end it before the exception goes on to thrown_repr();
      // otherwise the next run_check() of the same test would abort.
      testing::internal::CaptureStdout();
      try {
        auto offer = check(version);
        out = offer ? offer->to_json().dump() : "none";
      } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
      }
      testing::internal::GetCapturedStdout();
    });
    return error == "(no error)" ? out : error;
  }

  // The order of these members matters. Each is built from those above it: the program path from
  // dir, the trust and the server's certificate from ca, the update address from the running
  // server. They are destroyed in reverse, so the variables and the program path are put back
  // before the server and the folders go.
  testutil::ScopedHome home;
  testutil::TempDir dir;
  testutil::ScopedProgramPath program{dir / "prog/Korrin"};  // BUILD_ENV is read beside it
  testutil::TestCa ca;
  testutil::ScopedTrust trust{ca};
  testutil::HttpsServer server{ca.issue({"IP:127.0.0.1"})};
  testutil::ScopedEnv update_url{"KORRIN_UPDATE_URL", server.url("")};
  // Unset so that a value inherited from the shell cannot reach the check; the tests choose the
  // environment through BUILD_ENV.
  testutil::ScopedEnv korrin_env{"KORRIN_ENV", std::nullopt};
  testutil::ScopedNoProxy no_proxy;
  // Lines of the log already passed over by log_lines(), whoever wrote them.
  size_t lines_seen_ = 0;
};

TEST_F(CheckTest, OffersAnotherSignedBuildAndStoresItsSequence) {
  publish(manifest("3"));
  // The offer's address is the channel address, a slash and the manifest's "file"; the other
  // members are carried over as they are.
  EXPECT_EQ(run_check("1.0.0"), R"({"version":"2.0.0","url":")" + server.url("") +
                                    R"(/builds/Korrin-2.0.0.tar.gz","sha256":"ab12","size":1234})");
  EXPECT_EQ(state(), R"({"prod": 3})");
  EXPECT_EQ(testutil::file_mode(state_file()), 0600u);
  // The state is written under a temporary name first, and none of those files may stay behind.
  EXPECT_TRUE(testutil::entries_starting_with(home.path() + "/.korrin", "update_state.json.tmp").empty());
  EXPECT_FALSE(testutil::exists(home.path() + "/.korrin/updates"));  // checking downloads nothing
  EXPECT_TRUE(log_lines().empty());

  auto reqs = server.requests();
  // Exactly two requests, the manifest before its signature. Comparing the whole list of header
  // names makes the test fail on any header added later.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/korrin-manifest.json");
  EXPECT_EQ(reqs[1].target, "/korrin-manifest.json.sig");
  for (const auto& r : reqs) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));  // no credential, no cookie
    EXPECT_EQ(r.header("User-Agent"), "Korrin/1.0.0 (linux; " + machine() + ")");
  }

  // The running version offers nothing more, and the same manifest passes again.
  EXPECT_EQ(run_check("2.0.0"), "none");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(state(), R"({"prod": 3})");
}

// Each attack ends with no offer, its own log line, and the stored mark neither lowered nor raised.
TEST_F(CheckTest, EveryAttackIsRefusedAndTheMarkStays) {
  // Sequence 5 equals the stored mark, which is allowed, so the signature cases built on this text
  // can be refused only for their signature.
  const std::string good = manifest("5");
  std::string tampered = good;
  // One character of the hash changes; the text stays valid JSON of the same length, so nothing
  // but the signature can tell.
  tampered.replace(tampered.find("ab12"), 4, "ee12");
  // A well-formed signature of the right bytes, made from another seed.
  std::string other_key_sig = base64::encode(testutil::ed25519_ref::sign(std::string(32, '\x42'), good));
  std::string url_safe = signature_text(good);
  // '-' belongs to the URL-safe base64 alphabet but not to the standard one, hence the error at
  // offset 0.
  url_safe[0] = '-';
  std::string broken = signature_text(good);
  // The break makes 89 characters. It stands inside the text, where trimming the ends does not
  // reach it, and 89 is no multiple of 4, so the length is what the error names.
  broken.insert(40, "\n");
  // One byte over the 1024-byte limit. A valid signature followed by spaces would pass once
  // trimmed, so only the limit can refuse it.
  std::string oversized(1025, ' ');
  oversized.replace(0, 88, signature_text(good));

  const std::string invalid =
      "update manifest signature INVALID " + DASH + " refusing (possible tampered/unsigned manifest)";
  // `why` is the error in the form Kind('message'), as the log line quotes it.
  auto unfetched = [&](const std::string& why) {
    return "update manifest signature could not be fetched/decoded (" + why + ") " + DASH +
           " treating as no update";
  };
  const std::string bad_sequence = "update manifest has an invalid or missing sequence " + DASH + " refusing";
  // A result ending in '*' is compared only up to the star, for messages whose tail is long or
  // belongs to the JSON library. Where a case is not about the signature, its manifest is properly
  // signed, and most carry sequence 6, which would lift the mark to 6 if it were accepted.
  // Refusals that the check logs give "none" and a line; a manifest that cannot be read throws and
  // leaves the logging to the caller.
  struct Case {
    const char* name;
    std::string served;
    std::optional<Reply> signature;  // default: the signature of `served`
    std::string result;
    std::string line;  // "" for none
  } cases[] = {
      {"tampered manifest", tampered, body(signature_text(good)), "none", invalid},
      {"signed by another key", good, body(other_key_sig), "none", invalid},
      {"signature of 63 bytes", good, body(base64::encode(sign(good).substr(0, 63))), "none", invalid},
      {"no signature", good, Reply(), "none", invalid},  // an empty file decodes to nothing
      {"signature missing", good, not_found(), "none", unfetched("HTTPError('HTTP Error 404: Not Found')")},
      {"signature oversized", good, body(oversized), "none",
       unfetched("UpdateError('update fetch exceeded its 1024-byte limit')")},
      {"signature in the URL-safe alphabet", good, body(url_safe), "none",
       unfetched("ValueError('character outside the base64 alphabet at offset 0')")},
      {"line break inside the signature", good, body(broken), "none",
       unfetched("ValueError('base64 text is not a multiple of 4 characters long')")},
      {"older sequence replayed",
       manifest("4"),
       {},
       "none",
       "update manifest sequence 4 is older than accepted sequence 5 for prod " + DASH + " refusing replay"},
      {"sequence true", manifest("true"), {}, "none", bad_sequence},
      {"sequence with a fraction", manifest("6.0"), {}, "none", bad_sequence},
      {"sequence with an exponent", manifest("6e0"), {}, "none", bad_sequence},
      {"sequence as text", manifest("\"6\""), {}, "none", bad_sequence},
      {"sequence null", manifest("null"), {}, "none", bad_sequence},
      {"sequence 0", manifest("0"), {}, "none", bad_sequence},
      {"sequence -1", manifest("-1"), {}, "none", bad_sequence},
      {"sequence absent", R"({"platforms": {}})", {}, "none", bad_sequence},
      {"byte-order mark",
       "\xEF\xBB\xBF" + manifest("6"),
       {},
       "JSONDecodeError('the update manifest begins with a byte-order mark')",
       ""},
      {"not UTF-8",
       manifest("6", "{\"version\": \"\xff\"}"),
       {},
       "UnicodeDecodeError('the update manifest is not valid UTF-8')",
       ""},
      {"not JSON", good + ",", {}, "JSONDecodeError(*", ""},
      {"not an object", "[" + good + "]", {}, "TypeError('the update manifest is not a JSON object')", ""},
      // The reader's own limits: a number no double holds, and nesting past its bound.
      {"a number beyond any double",
       manifest("6", R"({"version": "2.0.0", "file": "f", "sha256": "ab", "size": 1e400})"),
       {},
       "JSONDecodeError(\"[json.exception.out_of_range.406] number overflow parsing '1e400'\")",
       ""},
      {"ten to the 400th in digits",
       R"({"sequence": 6, "platforms": {}, "note": 1)" + std::string(400, '0') + "}",
       {},
       "JSONDecodeError(\"[json.exception.out_of_range.406] number overflow parsing '1000*",
       ""},
      {"nested 200,000 levels deep",
       R"({"sequence": 6, "platforms": {}, "note": )" + testutil::nested_json(200000) + "}",
       {},
       "JSONDecodeError('JSON text nested deeper than 512 levels')",
       ""},
      {"manifest over the limit",
       good + std::string(MAX_MANIFEST_BYTES + 1 - good.size(), ' '),
       {},
       "UpdateError('update fetch exceeded its 1048576-byte limit')",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark is set anew for every case, so one that wrongly moved it cannot hide a failure in
    // the next.
    set_state(R"({"prod": 5})");
    publish(c.served, c.signature);
    std::string result = run_check();
    if (c.result.back() == '*')
      EXPECT_EQ(result.substr(0, c.result.size() - 1), c.result.substr(0, c.result.size() - 1)) << result;
    else
      EXPECT_EQ(result, c.result);
    EXPECT_EQ(log_lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(state(), R"({"prod": 5})");
  }
  // A missing manifest is an error of its own; nothing further is asked.
  server.route("/korrin-manifest.json", not_found());
  // The server keeps every request of the test, so the count is taken first. One more means the
  // signature was not asked for after the manifest's 404.
  size_t before = server.requests().size();
  EXPECT_EQ(run_check(), "HTTPError('HTTP Error 404: Not Found')");
  EXPECT_EQ(server.requests().size(), before + 1);
}

// A signed manifest with a number that no double holds is a bad manifest like any other to the
// start-up flow: its one "update check failed" line, no offer, the installed build goes on.
TEST_F(CheckTest, ANumberBeyondADoubleIsABadManifestToTheStartUpFlow) {
  set_state(R"({"prod": 5})");
  publish(manifest("6", R"({"version": "2.0.0", "file": "f", "sha256": "ab", "size": 1e400})"));
  platform::toolkit::FakeToolkit toolkit;
  // The real steps run, the check over the network among them, except for the one replaced next.
  FlowSteps steps = FlowSteps::real();
  steps.cannot_update_reason = [] { return std::nullopt; };  // the test program is no installation
  int main_windows = 0;
  testing::internal::CaptureStdout();
  // The callback only counts its calls. A failed check returns without calling it and without
  // starting the toolkit, so opening the installed version's window is left to the caller.
  run_if_needed(toolkit, "1.0.0", [&](bool) {
    ++main_windows;
    return nullptr;
  }, std::nullopt, steps);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "update check failed, launching installed version: JSONDecodeError(\"[json.exception."
                             "out_of_range.406] number overflow parsing '1e400'\")"});
  EXPECT_EQ(main_windows, 0);
  EXPECT_FALSE(toolkit.started());
  EXPECT_EQ(state(), R"({"prod": 5})");
}

TEST_F(CheckTest, SignatureMayStandBetweenWhiteSpace) {
  // All three rounds serve sequence 1: the first stores it and the others pass because an equal
  // sequence is no replay.
  const std::string m = manifest("1");
  for (const std::string& text :
       {signature_text(m), signature_text(m) + "\r\n", " \t" + signature_text(m) + " \n\n"}) {
    publish(m, body(text));
    // PrintToString shows the white space as escapes, so a failure tells which form was refused.
    EXPECT_NE(run_check().find("\"version\":\"2.0.0\""), std::string::npos) << testing::PrintToString(text);
  }
}

// The marks of one environment move only upwards, are written only when they rise, and leave the
// other environments' marks alone.
TEST_F(CheckTest, SequencesRiseAndReplaysAreRefused) {
  set_state(R"({"prod":7})");  // as no writer of ours spells it: shows whether it was rewritten
  // The steps build on each other: the state left by one is the mark the next meets. Sequence 7
  // against mark 7 is offered but leaves the compact spelling alone, while 8 rewrites the file
  // with a space after the colon. The last value is the largest unsigned 64-bit number, which a
  // double could not hold exactly.
  struct Step {
    const char* env;
    const char* sequence;
    bool offered;
    std::string state;
  } steps[] = {
      {"prod", "5", false, R"({"prod":7})"},
      {"prod", "7", true, R"({"prod":7})"},
      {"prod", "8", true, R"({"prod": 8})"},
      {"dev", "1", true, R"({"dev": 1, "prod": 8})"},    // dev's own first manifest
      {"prod", "2", false, R"({"dev": 1, "prod": 8})"},  // a dev manifest replayed to a prod build
      {"stage", "18446744073709551615", true, R"({"dev": 1, "prod": 8, "stage": 18446744073709551615})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.env) + " " + s.sequence);
    // The mark is looked up under the build's environment: sequence 1 is fine for dev while prod
    // stands at 8, yet 2 is then refused for prod.
    build_env(s.env);
    publish(manifest(s.sequence));
    EXPECT_EQ(run_check() != "none", s.offered);
    EXPECT_EQ(state(), s.state);
  }
}

TEST_F(CheckTest, ADamagedStateFileCountsAsEmpty) {
  // One bad member spoils the whole file. In {"prod": 9, "dev": 1.5} the 9 looks usable, but
  // keeping it would refuse sequence 2 as a replay; instead the manifest is offered and the file
  // is written anew with prod alone. The same goes for an unknown environment name, nesting that
  // is too deep and a number out of range.
  for (const std::string& damaged :
       {std::string(R"({"qa": 3})"), std::string(R"({"prod": true})"), std::string(R"({"prod": 0})"),
        std::string(R"({"prod": "3"})"), std::string(R"({"prod": 9, "dev": 1.5})"), std::string("[9]"),
        std::string("not json"), std::string(""), R"({"prod": 9, "dev": )" + testutil::nested_json(200000) + "}",
        std::string(R"({"prod": 9, "dev": 1e400})")}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    set_state(damaged);
    publish(manifest("2"));
    EXPECT_NE(run_check(), "none");
    EXPECT_EQ(state(), R"({"prod": 2})");
  }
}

TEST_F(CheckTest, EntryShapes) {
  const std::string size_line = "update manifest artifact size is invalid or exceeds the safety limit";
  auto entry = [](const std::string& members) { return "{" + members + "}"; };
  // A complete entry but for its size. The "running version" case adds a second "version" after
  // this one, and the later of the two counts.
  const std::string named = R"("version": "2.0.0", "file": "x.tar.gz", "sha256": "ab")";
  // Sequences rise by one from case to case, so no case is taken for a replay; a new case needs
  // the next number and a new final mark below. The size limit is inclusive: 2147483648 passes,
  // one more does not. The size is judged before the version, so a bad size is logged even for the
  // running version. Empty values such as null, 0, false or {} mean that there is nothing to
  // offer, while a filled value of the wrong type throws.
  struct Case {
    const char* name;
    std::string manifest;
    std::string result;  // "offer" for any offer
    std::string line;
  } cases[] = {
      {"size 2 GiB", manifest("1", entry(named + R"(, "size": 2147483648)")), "offer", ""},
      {"size 2 GiB + 1", manifest("2", entry(named + R"(, "size": 2147483649)")), "none", size_line},
      {"size true", manifest("3", entry(named + R"(, "size": true)")), "none", size_line},
      {"size 1.5", manifest("4", entry(named + R"(, "size": 1.5)")), "none", size_line},
      {"size as text", manifest("5", entry(named + R"(, "size": "100")")), "none", size_line},
      {"size 0", manifest("6", entry(named + R"(, "size": 0)")), "none", size_line},
      {"size absent", manifest("7", entry(named)), "none", size_line},
      {"running version, bad size", manifest("8", entry(R"("version": "1.0.0", "size": -3)")), "none",
       size_line},
      {"running version", manifest("9", entry(named + R"(, "size": 5, "version": "1.0.0")")), "none", ""},
      {"no entry for this machine", R"({"sequence": 10, "platforms": {"win64": {"size": 1}}})", "none", ""},
      {"empty entry", manifest("11", "{}"), "none", ""},
      {"entry null", manifest("12", "null"), "none", ""},
      {"entry 0", manifest("13", "0"), "none", ""},
      {"platforms empty text", R"({"sequence": 14, "platforms": ""})", "none", ""},
      {"platforms false", R"({"sequence": 15, "platforms": false})", "none", ""},
      {"platforms absent", R"({"sequence": 16})", "none", ""},
      {"platforms a list", R"({"sequence": 17, "platforms": [1]})",
       "TypeError('update manifest platforms is not an object')", ""},
      {"entry a text", manifest("18", "\"linux\""),
       "TypeError('update manifest entry for linux is not an object')", ""},
      {"file absent", manifest("19", entry(R"("version": "2", "sha256": "ab", "size": 5)")),
       "KeyError('file')", ""},
      {"version a number", manifest("20", entry(R"("version": 2, "file": "f", "sha256": "ab", "size": 5)")),
       "TypeError(\"update manifest entry's version is not text\")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest);
    std::string result = run_check("1.0.0");
    // An offer's JSON text is cut down to the word "offer", as these cases are about being
    // accepted or not; any other result is kept whole, so a failure shows it.
    EXPECT_EQ(c.result == "offer" ? (result.rfind("{\"version\"", 0) == 0 ? "offer" : result) : result,
              c.result);
    // The cases that throw have no line here, and they still raise the mark: the sequence is
    // stored before the platform entry is read.
    EXPECT_EQ(log_lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Every one of those signed manifests was accepted: the mark followed them up.
  EXPECT_EQ(state(), R"({"prod": 20})");
}

TEST_F(CheckTest, ChannelAddressComesFromTheEnvironmentVerbatim) {
  // The address now ends in a slash and the check adds its own, so the requests go to
  // "//korrin-manifest.json". Only the doubled paths are served; an address tidied on the way
  // would find nothing.
  testutil::ScopedEnv trailing("KORRIN_UPDATE_URL", server.url("/"));
  server.route(
      "//korrin-manifest.json",
      body(manifest("1", R"({"version": "2", "file": "builds/x.tar.gz", "sha256": "ab", "size": 9})")));
  server.route("//korrin-manifest.json.sig",
               body(signature_text(manifest(
                   "1", R"({"version": "2", "file": "builds/x.tar.gz", "sha256": "ab", "size": 9})"))));
  // The download address keeps the doubled slash too.
  EXPECT_EQ(run_check(),
            R"({"version":"2","url":")" + server.url("//builds/x.tar.gz") + R"(","sha256":"ab","size":9})");
  EXPECT_EQ(server.requests().at(0).target, "//korrin-manifest.json");

  testutil::ScopedEnv empty("KORRIN_UPDATE_URL", "");
  EXPECT_EQ(base_url(), "https://updates.pellam-desktop.example");  // this build's environment
  // A name given to base_url() is used in place of the one in BUILD_ENV, and an unknown one throws
  // rather than falling back to another channel.
  EXPECT_EQ(base_url("dev"), "https://updates-dev.pellam-desktop.example");
  EXPECT_EQ(thrown_repr([] { base_url("qa"); }), "KeyError('qa')");
}

TEST_F(CheckTest, AnInvalidBuildEnvironmentFailsBeforeAnyRequest) {
  build_env("qa");
  // The manifest is good and signed, so the environment's name is the only thing that can fail.
  // The expected text stands in double quotes because the message holds single ones.
  publish(manifest("1"));
  EXPECT_EQ(run_check(),
            "ValueError(\"the bundled BUILD_ENV file is 'qa', expected one of dev/stage/prod\")");
  EXPECT_TRUE(server.requests().empty());
}

// One deadline bounds both fetches: a manifest that takes most of it leaves the signature the rest.
// The signature trickles in, never idle for long: the deadline's own error ends its fetch, and the
// server was still sending it then.
TEST_F(CheckTest, ASlowManifestLeavesTheSignatureTheRestOfTheDeadline) {
  const std::string m = manifest("1");
  Reply slow = body(m);
  // The pause falls before the last byte, so the manifest cannot be complete until 1.7 seconds of
  // the shared deadline are gone.
  slow.pause_after = m.size() - 1;
  slow.pause = 1700ms;
  const std::string signature = signature_text(m);
  // Served without the usual line end, so that the body is exactly as long as the text it is
  // compared with below.
  Reply sig = body(signature);
  sig.trickle = 40ms;  // the whole of it would come long after the deadline
  server.route("/korrin-manifest.json", slow);
  server.route("/korrin-manifest.json.sig", sig);
  EXPECT_EQ(run_check(), "none");
  // Stopped first, so the count of bytes sent no longer changes when it is read.
  server.stop();
  EXPECT_LT(server.body_bytes_sent("/korrin-manifest.json.sig"), signature.size()) << "the deadline ended the wait";
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"update manifest signature could not be fetched/decoded "
                                     "(UpdateError('update fetch exceeded its total deadline')) " +
                                     DASH + " treating as no update"});
  // No file was written: a sequence is recorded only once its manifest's signature has been
  // verified.
  EXPECT_EQ(state(), "(none)");
}

// This program links the test key in place of the release key, and says so where a user looks.
TEST(PinnedKey, ATestKeyBuildSaysSo) {
  // Ties the linked key to the seed that sign() uses: its text must be the test key's, and its
  // bytes the public half of that seed. Were they to differ, the signatures made in these tests
  // would be refused.
  EXPECT_EQ(manifest_pubkey_base64(), testkey::PUBLIC_BASE64);
  EXPECT_EQ(manifest_pubkey(), testutil::ed25519_ref::public_key_of(testutil::unhex(testkey::SEED_HEX)));
  EXPECT_FALSE(manifest_pubkey_is_release());
  // Both texts must end with the mark, so whatever is added to the start line or the title has to
  // go before it.
  EXPECT_TRUE(app::start_line({"Korrin"}).ends_with(" frozen=False update_key=non-release"));
  EXPECT_TRUE(app::window_title().ends_with(" " + DASH + " NON-RELEASE UPDATE KEY")) << app::window_title();
}

}  // namespace
}  // namespace core::updater
