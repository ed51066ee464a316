// The start-up scrub of the diagnostic log at its largest (the writers keep it under
// core::diag::MAX_LOG_BYTES): every start reads the whole log and runs the redactor over it before
// the window opens. Two logs of page console lines: one with nothing to mask (the usual case,
// never rewritten) and one with a sign-in code on every line (rewritten once). Median of 5 runs.
// And a log an older build may have left (no cap on a line then): one line of text a hostile page
// could send, forms opened over and over that never close; a matcher that searched on from every
// place again would take hours on it. Goal: each under 0.25 s, so a full log never holds up a
// start noticeably.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/paths.h"
#include "support/bench_util.h"
#include "support/test_util.h"

namespace {

constexpr int kRuns = 5;

std::string full_log(const std::string& tail) {
  const std::string line = "2026-03-05T09:07:02  [webview] WARNING js: Uncaught TypeError: cannot read properties of "
                           "undefined (reading 'x') at https://127.0.0.1:4567/assets/index-3f2a.js:12:345" + tail + "\n";
  std::string text;
  while (text.size() + line.size() <= core::diag::MAX_LOG_BYTES) text += line;
  return text;
}

// One line of MAX_LOG_BYTES: URL passwords and user names whose end never comes, escaped quotes
// that never close, JWTs that never get their third part, "Basic" before what decodes to no
// credential, names ending in Token and blanks whose "=" never comes; and at its end a quoted value
// that never closes (it takes the rest of its line, so one is all a line can hold).
std::string hostile_log() {
  const std::string unit = "//a:b/c u:p, \\\\\\'x eyJa.eyJb Basic YWJjZB idToken\xC2\xA0\xE3\x80\x80x ";
  const std::string last = "password=\"x y";
  std::string text;
  while (text.size() + unit.size() + last.size() < core::diag::MAX_LOG_BYTES) text += unit;
  return text + last + "\n";
}

double median_scrub(const std::string& log) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    testutil::write_file(core::paths::diag_log_path(), log);
    const auto t0 = std::chrono::steady_clock::now();
    core::diag::scrub_existing_log();
    times.push_back(testutil::seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

}  // namespace

int main() {
  testutil::ScopedHome home;
  core::diag::log_path();  // makes the data folder
  const double clean = median_scrub(full_log(""));
  const double secrets = median_scrub(full_log(" ?code=abc123&state=s"));
  const double hostile = median_scrub(hostile_log());
  std::printf("start-up scrub of a %.1f MB log, median of %d: nothing to mask %.3f s, a code on every line %.3f s, "
              "one hostile line %.3f s\n",
              core::diag::MAX_LOG_BYTES / 1e6, kRuns, clean, secrets, hostile);
  std::printf("goal: each <= 0.25 s\n");
  const bool ok = clean <= 0.25 && secrets <= 0.25 && hostile <= 0.25;
  std::printf("%s\n", ok ? "goal met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
