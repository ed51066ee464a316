// Self-update in the real program: a test-key build of Korrin installed in a temporary folder with
// a fresh home, a loopback HTTPS channel (its CA the installation's only trust) offering a newer
// build whose archive holds the same program with a newer VERSION, signed with the test key.
// The program checks, downloads, verifies, hands off to the swap script and ends; the program the
// script relaunches becomes this test's child (it reaps orphans) and must report itself current.
// Every failure must leave the installed build in place and running. Each test runs alone in a
// private mount namespace (for read-only mounts) and network (the lock is a fixed port).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/digest.h"
#include "core/fsutil.h"
#include "core/single_instance.h"
#include "support/ed25519_reference.h"
#include "support/https_server.h"
#include "support/installed_program.h"
#include "support/mount_ns.h"
#include "support/reaper.h"
#include "support/tar_builder.h"
#include "support/test_util.h"
#include "test_manifest_key.h"

namespace {

using namespace std::chrono_literals;
using testutil::TarMember;

const std::string kOld = "1.0.0";
const std::string kNew = "1.0.1";
const std::string kArtifact = "Korrin-" + kNew + ".tar.gz";

// The update channel: a manifest for this machine signed with the test key, and the artifacts.
class Channel {
 public:
  Channel() : server_(ca_.issue({"IP:127.0.0.1"})) {}
  const testutil::TestCa& ca() const { return ca_; }
  std::string url() const { return server_.url(""); }

  // Offers the file `artifact` as `version`; `sha256` replaces the file's digest in the manifest,
  // and `tamper` changes one byte of the manifest after it is signed.
  void publish(const std::string& artifact, const std::string& version, std::optional<std::string> sha256 = {},
               bool tamper = false) {
    const std::string name = artifact.substr(artifact.rfind('/') + 1);
    const std::string manifest =
        R"({"sequence": 1, "platforms": {"linux": {"version": ")" + version + R"(", "file": ")" + name +
        R"(", "sha256": ")" + sha256.value_or(core::digest::sha256_file_hex(artifact)) +
        R"(", "size": )" + std::to_string(std::filesystem::file_size(artifact)) + "}}}";
    const std::string signature =
        core::base64::encode(testutil::ed25519_ref::sign(testutil::unhex(testkey::SEED_HEX), manifest));
    std::string served = manifest;
    if (tamper) served.replace(served.find("\"sequence\": 1"), 13, "\"sequence\": 2");
    server_.route("/korrin-manifest.json", testutil::Reply::with_body(served));
    server_.route("/korrin-manifest.json.sig", testutil::Reply::with_body(signature));
    testutil::Reply file;
    file.body_file = artifact;
    server_.route("/" + name, file);
  }
  // As publish, the artifact's last byte held back until `before_last_byte` has run (on the
  // server's thread): by then the client may have written all but that byte of it.
  void publish_holding_last_byte(const std::string& artifact, const std::string& version,
                                 std::function<void()> before_last_byte) {
    publish(artifact, version);
    testutil::Reply file;
    file.body_file = artifact;
    file.pause_after = std::filesystem::file_size(artifact) - 1;
    file.at_pause = std::move(before_last_byte);
    server_.route(artifact.substr(artifact.rfind('/')), file);
  }
  size_t requests() const { return server_.requests().size(); }

 private:
  testutil::TestCa ca_;
  testutil::HttpsServer server_;
};

// The test-key Korrin at version kOld, trusting only the channel's CA, with the test page that
// closes its window once it has exercised the bridge.
struct Installation {
  explicit Installation(const Channel& channel)
      : korrin(KORRIN_BIN_DIR, {"BUILD_ENV"}, KORRIN_FIXTURE_BUNDLE, KORRIN_TESTKEY_PROGRAM), channel_url(channel.url()) {
    testutil::write_file(korrin.bin() + "/VERSION", kOld + "\n");
    testutil::write_file(korrin.bin() + "/cacert.pem", channel.ca().cert_pem());
    testutil::write_file(korrin.bin() + "/ui/dist/autoclose.json", "{\"delay_ms\": 100}");
  }
  testutil::RunResult run(std::vector<std::string> args = {}, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), korrin.exe());
    env.push_back("KORRIN_UPDATE_URL=" + channel_url);
    return korrin.run(args, env, /*private_network=*/false);
  }
  // As run, in the background.
  std::unique_ptr<testutil::Started> start(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), korrin.exe());
    return korrin.start(args, {"KORRIN_UPDATE_URL=" + channel_url});
  }
  std::string version() const { return testutil::read_file(korrin.bin() + "/VERSION"); }
  // What an update may leave beside the installation: its pellam-update- folders.
  std::vector<std::string> leftovers() const {
    return testutil::entries_starting_with(korrin.dir(), "pellam-update-");
  }
  // The new build: this installation's folder with VERSION `version`, packed by the real tar with
  // the top folder `top`, as `out_dir`/kArtifact.
  std::string pack(const std::string& out_dir, const std::string& version = kNew, const std::string& top = "bin") const {
    const std::string tree = out_dir + "/tree";
    core::fsutil::make_dirs(tree);
    EXPECT_EQ(testutil::run({"/bin/cp", "-a", korrin.bin(), tree + "/" + top}).status, 0);
    testutil::write_file(tree + "/" + top + "/VERSION", version + "\n");
    const std::string artifact = out_dir + "/" + kArtifact;
    EXPECT_EQ(testutil::run({"/bin/tar", "-czf", artifact, "-C", tree, top}).status, 0);
    core::fsutil::remove_tree(tree);
    return artifact;
  }

  testutil::InstalledProgram korrin;
  std::string channel_url;
};

// Skips unless this runs as root in a mount namespace and network of its own, and this process
// reaps orphans; the caller returns when it is false.
bool enter_test_world(testutil::OrphanReaper& reaper) {
  if (!testutil::enter_private_network()) {
    ADD_FAILURE() << "no private network namespace";
    return false;
  }
  EXPECT_TRUE(reaper.ok());
  return reaper.ok();
}

// What a test of one update starts from, once it runs in its own mount namespace: this process
// reaping orphans in a network of its own, then the channel (listening there), the installation
// and a folder for artifacts. The test returns when ready() is false (the failure is reported).
struct World {
  testutil::OrphanReaper reaper;
  const bool entered = enter_test_world(reaper);
  Channel channel;
  Installation inst{channel};
  testutil::TempDir out;

  bool ready() const {
    EXPECT_TRUE(inst.korrin.ok());
    return entered && inst.korrin.ok();
  }
};

// Waits for the one process the swap script left, the relaunched program, to run to its end
// (its page closes its window); a failure when there is none or it ends otherwise.
void expect_relaunched_program_ends(const testutil::OrphanReaper& reaper, const Installation& inst) {
  const auto adopted = reaper.adopted_session_leaders();
  ASSERT_EQ(adopted.size(), 1u) << inst.korrin.log();
  EXPECT_EQ(reaper.wait(adopted[0], 120s), 0) << inst.korrin.log();
}

// Finds each of `lines` in `log` in order; a failure names the first one missing.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& want : lines) {
    const size_t found = log.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    at = found + want.size();
  }
}

TEST(SelfUpdate, DownloadsAppliesAndRelaunchesTheNewBuild) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  w.channel.publish(w.inst.pack(w.out.path()), kNew);

  const auto first = w.inst.run();
  EXPECT_EQ(first.status, 0) << first.err;
  expect_relaunched_program_ends(w.reaper, w.inst);

  const std::string bin = w.inst.korrin.bin();
  const std::string log = w.inst.korrin.log();
  expect_in_order(log, {
                           "  start argv=['" + bin + "/Korrin'] ",
                           "  [updater] update available: v" + kOld + " -> v" + kNew + "\n",
                           "  [updater] applying update from " + w.inst.korrin.home() + "/.korrin/updates/" + kArtifact,
                           "  [updater] handing off to swap script:\nset -e\n",
                           "\nexec " + bin + "/Korrin\n",
                           // The relaunched program: no arguments, it took the lock, and it is current.
                           "  start argv=['" + bin + "/Korrin'] ",
                           "  [updater] v" + kNew + " is current\n",
                           "  window created; starting event loop\n",
                           "  page loaded: http://127.0.0.1:",
                           "  event loop exited cleanly\n",
                       });
  EXPECT_EQ(log.find("duplicate launch"), std::string::npos) << log;
  EXPECT_EQ(w.inst.version(), kNew + "\n");
  EXPECT_TRUE(w.inst.leftovers().empty());
  // The record of the applied update went once the new build ran.
  EXPECT_FALSE(testutil::exists(w.inst.korrin.home() + "/.korrin/last_update.json"));
}

// Failures before the hand-off: one line says why, the installed build shows its window (a failure
// after the download started reveals the main window made hidden for it) and runs to its end,
// nothing is left beside it, and nothing was started detached. An installation that cannot or may
// not be replaced (read-only; a folder other users may change, where another user could slip their
// own program in during the swap) fetches nothing at all.
TEST(SelfUpdate, FailuresLeaveTheInstalledBuildRunning) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::OrphanReaper reaper;
  if (!enter_test_world(reaper)) return;
  enum Kind {
    wrong_hash,
    tampered,
    climbing_member,
    no_top_folder,
    read_only,
    unpacks_too_much,
    shared_parent,
    shared_installation
  };
  const struct {
    const char* what;
    Kind kind;
    std::string line;
  } cases[] = {
      {"wrong hash", wrong_hash, "  [updater] update FAILED, launching installed version: UpdateError('SHA-256 mismatch: "},
      {"tampered manifest", tampered,
       "  [updater] update manifest signature INVALID \xE2\x80\x94 refusing (possible tampered/unsigned manifest)\n"},
      {"'..' member", climbing_member,
       "  [updater] update FAILED, launching installed version: UpdateError(\"" + kArtifact +
           " is not a safe update archive: member 'bin/../../evil' has a '..' component\")\n"},
      {"no top folder", no_top_folder,
       "  [updater] update FAILED, launching installed version: UpdateError('" + kArtifact +
           " does not contain a bin/ directory')\n"},
      {"read-only installation folder", read_only, "  [updater] self-update unavailable ("},
      // 64 MiB of zeros in an artifact of some 64 KB: far past 20 times its size.
      {"unpacks too much", unpacks_too_much,
       "  [updater] update FAILED, launching installed version: UpdateError('" + kArtifact + " unpacks to at least "},
      {"parent folder writable by anyone", shared_parent, "  [updater] self-update unavailable ("},
      {"installation writable by another group", shared_installation, "  [updater] self-update unavailable ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    Installation inst(channel);
    ASSERT_TRUE(inst.korrin.ok());
    testutil::TempDir out;
    const std::string artifact = out / kArtifact;
    std::vector<TarMember> members = {TarMember::file("bin/Korrin", "#!/bin/sh\n", 0755),
                                      TarMember::file("bin/VERSION", kNew)};
    if (c.kind == climbing_member) members.push_back(TarMember::file("bin/../../evil", "x"));
    if (c.kind == no_top_folder) members = {TarMember::file("Korrin-1.0.1/Korrin", "x")};
    if (c.kind == unpacks_too_much) members.push_back(TarMember::file("bin/zeros", std::string(64 << 20, '\0')));
    testutil::write_tar_gz(artifact, members);
    channel.publish(artifact, kNew, c.kind == wrong_hash ? std::optional(std::string(64, '0')) : std::nullopt,
                    c.kind == tampered);
    const std::string bin = inst.korrin.bin();
    if (c.kind == read_only) {
      ASSERT_EQ(::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(::mount(nullptr, bin.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    if (c.kind == shared_parent) {
      ASSERT_EQ(::chmod(inst.korrin.dir().c_str(), 01777), 0);
    }
    if (c.kind == shared_installation) {
      ASSERT_EQ(::chown(bin.c_str(), 0, 65534), 0);
      ASSERT_EQ(::chmod(bin.c_str(), 0775), 0);
    }

    const auto r = inst.run();
    if (c.kind == read_only) ::umount(bin.c_str());
    const std::string log = inst.korrin.log();
    EXPECT_EQ(r.status, 0) << r.err << log;
    // The installed build ran its window, and the window was shown (the hidden main window may
    // load its page before the failure, and the page closes its window either way).
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("  page loaded: http://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("  [webview] WARNING js: korrin-test: window shown: true ("), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    const std::string unavailable =
        c.kind == read_only             ? bin + " is not writable"
        : c.kind == shared_parent       ? inst.korrin.dir() + " is writable by other users \xE2\x80\x94 refusing to replace it"
        : c.kind == shared_installation ? bin + " is writable by other users \xE2\x80\x94 refusing to replace it"
                                        : "";
    if (!unavailable.empty()) {
      EXPECT_NE(log.find("self-update unavailable (" + unavailable + ") \xE2\x80\x94 launching normally"),
                std::string::npos)
          << log;
      EXPECT_EQ(channel.requests(), 0u);  // nothing fetched for an installation that may not change
    }
    EXPECT_EQ(inst.version(), kOld + "\n");
    EXPECT_TRUE(inst.leftovers().empty());
    EXPECT_TRUE(reaper.adopted_session_leaders().empty());
    EXPECT_FALSE(testutil::exists(inst.korrin.home() + "/.korrin/last_update.json"));
    // Whichever loop ran, the update's or the shell's, its end took the relay's files away.
    for (const char* name : {"apple_callback.port", "apple_callback.token"})
      EXPECT_FALSE(testutil::exists(inst.korrin.home() + "/.korrin/" + name)) << name;
  }
}

// Another user who may write the updates folder, acting on the verified artifact once, the moment
// it takes its name there: `act` runs on a thread of its own and says whether it did what it meant
// to. Stopped (and its thread joined) by stop() or at the end of its scope.
class OtherUserAtTheArtifact {
 public:
  OtherUserAtTheArtifact(const std::string& updates, std::function<bool()> act)
      : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(watch_.valid() && ::inotify_add_watch(watch_.get(), updates.c_str(), IN_MOVED_TO) >= 0);
    thread_ = std::thread([this, act = std::move(act)] {
      alignas(inotify_event) char events[4096];
      while (!stop_ && !acted_) {
        pollfd p{watch_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(watch_.get(), events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          if (e->len && kArtifact == e->name) acted_ = act();
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
  }
  ~OtherUserAtTheArtifact() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool acted() const { return acted_; }

 private:
  core::fsutil::Fd watch_;
  std::atomic<bool> stop_{false}, acted_{false};
  std::thread thread_;
};

// Another user who may write the updates folder swaps an archive of their own in for the artifact
// the moment it has been hashed and renamed: the update installs the bytes that were hashed, read
// through the download's own descriptor, never the file that now has the name.
TEST(SelfUpdate, InstallsTheBytesThatWereHashed) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  w.channel.publish(w.inst.pack(w.out.path()), kNew);
  const std::string updates = w.inst.korrin.home() + "/.korrin/updates";
  core::fsutil::make_dirs(updates, 0700);
  core::fsutil::make_dirs(w.out / "theirs");
  ASSERT_EQ(::rename(w.inst.pack(w.out / "theirs", "6.6.6").c_str(), (updates + "/theirs").c_str()), 0);

  OtherUserAtTheArtifact other_user(updates, [&] {
    return ::rename((updates + "/theirs").c_str(), (updates + "/" + kArtifact).c_str()) == 0;
  });

  const auto first = w.inst.run();
  other_user.stop();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(other_user.acted());
  expect_relaunched_program_ends(w.reaper, w.inst);
  EXPECT_EQ(w.inst.version(), kNew + "\n");
  const std::string log = w.inst.korrin.log();
  EXPECT_NE(log.find("  [updater] v" + kNew + " is current\n"), std::string::npos) << log;
  EXPECT_TRUE(w.inst.leftovers().empty());
}

// Another user rewrites the artifact in place while the download writes it: before its last byte
// arrives, they write their own build over its start. The download's hash, taken of the bytes as
// they arrive, is the signed one; the file now holds their build, with the rest of the genuine
// bytes behind it, which the archive's reader never gets to. The update reads what it installs
// through the download's descriptor and hashes what it reads: not the bytes whose SHA-256 was
// signed, so it refuses them, and the installed build runs on. Their build never runs.
TEST(SelfUpdate, BytesRewrittenInPlaceAfterTheHashAreNeverRun) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  const std::string artifact = w.inst.pack(w.out.path());
  const std::string ran = w.out / "theirs-ran";
  testutil::write_tar_gz(w.out / "theirs.tar.gz",
                         {TarMember::file("bin/Korrin", "#!/bin/sh\ntouch " + ran + "\n", 0755),
                          TarMember::file("bin/VERSION", "6.6.6\n")});
  const std::string theirs = testutil::read_file(w.out / "theirs.tar.gz");
  ASSERT_LT(theirs.size(), std::filesystem::file_size(artifact));
  const std::string updates = w.inst.korrin.home() + "/.korrin/updates";
  core::fsutil::make_dirs(updates, 0700);

  // While the last byte is held back: the partial file, once what the download writes holds more
  // than their build (it writes in order, so nothing it writes later lands there).
  std::atomic<bool> acted{false};
  w.channel.publish_holding_last_byte(artifact, kNew, [&] {
    for (auto limit = std::chrono::steady_clock::now() + 60s; !acted && std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(1ms)) {
      for (const std::string& part : testutil::entries_starting_with(updates, kArtifact + ".part")) {
        const core::fsutil::Fd file(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
        struct stat st {};
        if (file.valid() && ::fstat(file.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= theirs.size())
          acted = ::pwrite(file.get(), theirs.data(), theirs.size(), 0) == static_cast<ssize_t>(theirs.size());
      }
    }
  });

  const auto first = w.inst.run();
  for (const pid_t started : w.reaper.adopted_session_leaders()) w.reaper.wait(started, 60s);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(acted);
  EXPECT_FALSE(testutil::exists(ran)) << "their build ran";
  EXPECT_EQ(w.inst.version(), kOld + "\n");
  const std::string log = w.inst.korrin.log();
  EXPECT_NE(log.find("  [updater] update FAILED, launching installed version: UpdateError("), std::string::npos) << log;
  EXPECT_NE(log.find(" changed after it was verified (its SHA-256 is now "), std::string::npos) << log;
  EXPECT_NE(log.find("  [webview] WARNING js: korrin-test: window shown: true ("), std::string::npos) << log;
  EXPECT_TRUE(w.inst.leftovers().empty());
}

// The new build cannot be moved in (a mv that fails for it): the swap puts the old build back and
// relaunches it, and that launch refuses to apply the same artifact again.
TEST(SelfUpdate, AFailedMoveInTheSwapRelaunchesTheOldBuild) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  w.channel.publish(w.inst.pack(w.out.path()), kNew);
  core::fsutil::make_dirs(w.out / "path");
  testutil::write_file(w.out / "path/mv",
                       "#!/bin/sh\ncase \"$1\" in *pellam-update-*/bin) echo 'mv: no room' >&2; exit 1;; esac\n"
                       "exec /bin/mv \"$@\"\n");
  ::chmod((w.out / "path/mv").c_str(), 0755);

  const auto first = w.inst.run({}, {"PATH=" + w.out / "path" + ":" + std::getenv("PATH")});
  EXPECT_EQ(first.status, 0) << first.err;
  expect_relaunched_program_ends(w.reaper, w.inst);

  const std::string log = w.inst.korrin.log();
  expect_in_order(log, {"  [updater] handing off to swap script:\n",
                        "  [updater] REFUSING to re-apply ",
                        "already applied, yet this build is still v" + kOld + " while the manifest claims v" + kNew,
                        "  window created; starting event loop\n", "  event loop exited cleanly\n"});
  EXPECT_EQ(w.inst.version(), kOld + "\n");
  EXPECT_TRUE(w.inst.leftovers().empty());
}

// Holds an update at a known point of its unpacking: the installation's folder becomes a mount of
// its own whose opens wait for this test's answer (fanotify permission events). Every open goes on
// at once but the first of a file inside a pellam-update- folder there, which waits until
// release(): the process that makes it is then in the middle of unpacking, for as long as the
// test likes. At the end of its scope everything held goes on and the mount goes.
class UnpackHold {
 public:
  explicit UnpackHold(const std::string& dir) : dir_(core::fsutil::real_path(dir).value_or(dir)) {
    mounted_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_)
      watch_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!watch_.valid() ||
        ::fanotify_mark(watch_.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, dir.c_str()) != 0) {
      ADD_FAILURE() << "cannot watch the opens in " << dir << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~UnpackHold() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    watch_.reset();  // lets whatever is held go on
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  // The process whose open is held; 0 when none came within `timeout`.
  pid_t wait_held(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return held_pid_ != 0; });
    return held_pid_;
  }
  // The pellam-update- folder of the held open.
  std::string held_folder() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_path_.substr(0, held_path_.find('/', held_path_.find("/pellam-update-") + 1));
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    allow(held_.get());
    held_.reset();
  }

 private:
  void allow(int fd) {
    if (fd < 0) return;
    const fanotify_response answer{fd, FAN_ALLOW};
    EXPECT_EQ(::write(watch_.get(), &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  }

  // The path of the file open at `fd` when it is a file inside a pellam-update- folder of `dir_`;
  // "" otherwise.
  std::string in_unpacking_folder(int fd) const {
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    struct stat st {};
    if (n <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const std::string p(path, static_cast<size_t>(n));
    const std::string prefix = dir_ + "/pellam-update-";
    return p.starts_with(prefix) && p.find('/', prefix.size()) != std::string::npos ? p : "";
  }

  void serve() {
    alignas(fanotify_event_metadata) char events[8192];
    while (!stop_) {
      pollfd p{watch_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(watch_.get(), events, sizeof events);
      for (auto* e = reinterpret_cast<fanotify_event_metadata*>(events); FAN_EVENT_OK(e, n); e = FAN_EVENT_NEXT(e, n)) {
        core::fsutil::Fd file(e->fd);
        std::lock_guard<std::mutex> lock(mu_);
        std::string path;
        if (held_pid_ == 0 && !(path = in_unpacking_folder(file.get())).empty()) {
          held_pid_ = e->pid;
          held_path_ = std::move(path);
          held_ = std::move(file);
          cv_.notify_all();
          continue;
        }
        allow(file.get());
      }
    }
  }

  const std::string dir_;
  bool mounted_ = false;
  core::fsutil::Fd watch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t held_pid_ = 0;
  core::fsutil::Fd held_;
  std::string held_path_;
};

// What an update stopped before its swap may have left: a pellam-update- folder beside the
// installation (with its mark), and the record that refuses the same artifact.
void expect_nothing_left(const Installation& inst) {
  EXPECT_TRUE(inst.leftovers().empty()) << testing::PrintToString(inst.leftovers());
  EXPECT_FALSE(testutil::exists(inst.korrin.home() + "/.korrin/last_update.json"));
}

// A quit signal (the end of the user's session) while the update downloads or unpacks: the
// program ends as when its window closes (status 0), the update is stopped and undone, nothing is
// handed to a swap, and the installed build stays. The signal comes at a known point: with the
// artifact's last byte held back by the channel, or with the unpacking held at its first file.
TEST(SelfUpdate, AQuitSignalStopsTheUpdateAndLeavesNothingBehind) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::OrphanReaper reaper;
  if (!enter_test_world(reaper)) return;
  const std::string stopping = "  [updater] the program is ending \xE2\x80\x94 stopping the update to v" + kNew + "\n";
  for (const bool unpacking : {false, true}) {
    SCOPED_TRACE(unpacking ? "while it unpacks" : "while it downloads");
    Channel channel;
    Installation inst(channel);
    ASSERT_TRUE(inst.korrin.ok());
    testutil::TempDir out;
    const std::string artifact = inst.pack(out.path());
    std::atomic<pid_t> pid{0};
    std::unique_ptr<UnpackHold> hold;
    if (unpacking) {
      channel.publish(artifact, kNew);
      hold = std::make_unique<UnpackHold>(inst.korrin.dir());
    } else {
      channel.publish_holding_last_byte(artifact, kNew, [&] {
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(inst.korrin.wait_for_log(stopping, 60)) << inst.korrin.log();
      });
    }

    const auto started = inst.start();
    pid = started->pid();
    if (hold) {
      const pid_t unpacker = hold->wait_held(120s);
      ASSERT_EQ(unpacker, started->pid()) << inst.korrin.log();
      ::kill(unpacker, SIGTERM);
      EXPECT_TRUE(inst.korrin.wait_for_log(stopping, 60)) << inst.korrin.log();
      hold->release();
    }
    const auto& ended = started->wait();
    hold.reset();

    const std::string log = inst.korrin.log();
    EXPECT_EQ(ended.status, 0) << ended.err << log;
    EXPECT_TRUE(testutil::in_order(log, {"  [updater] update available: v" + kOld + " -> v" + kNew + "\n", stopping,
                                         "  SIGTERM received \xE2\x80\x94 ending as when the window closes\n"}));
    if (unpacking) {
      EXPECT_TRUE(testutil::in_order(log, {"  [updater] applying update from ", stopping,
                                           "  [updater] update stopped, nothing installed: UpdateError('" + kArtifact +
                                               " was not installed: the update was stopped')\n"}));
    }
    EXPECT_EQ(log.find("handing off"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(inst.version(), kOld + "\n");
    expect_nothing_left(inst);
    EXPECT_TRUE(reaper.adopted_session_leaders().empty());
  }
}

// The update's unpacking, held at its first file, and the program killed there (SIGKILL, or a
// power cut): its unpacking folder and its record stay. Returns that folder.
std::string kill_while_unpacking(const Installation& inst) {
  UnpackHold hold(inst.korrin.dir());
  const auto started = inst.start();
  const pid_t unpacker = hold.wait_held(120s);
  EXPECT_EQ(unpacker, started->pid()) << inst.korrin.log();
  ::kill(started->pid(), SIGKILL);
  EXPECT_EQ(started->wait().status, 128 + SIGKILL);
  const std::string folder = hold.held_folder();
  EXPECT_TRUE(testutil::exists(folder)) << folder;
  EXPECT_TRUE(testutil::exists(inst.korrin.home() + "/.korrin/last_update.json"));
  return folder;
}

// An update killed in the middle of its unpacking never reached its swap: the next start removes
// what it unpacked, forgets its record and applies the same update again.
TEST(SelfUpdate, AnUpdateKilledWhileItUnpacksIsAppliedAtTheNextStart) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  w.channel.publish(w.inst.pack(w.out.path()), kNew);
  const std::string stopped = kill_while_unpacking(w.inst);

  const auto next = w.inst.run();
  EXPECT_EQ(next.status, 0) << next.err;
  expect_relaunched_program_ends(w.reaper, w.inst);
  const std::string log = w.inst.korrin.log();
  expect_in_order(log, {
                           "  [updater] removed " + stopped + ", which an update stopped while unpacking left behind\n",
                           "  [updater] update available: v" + kOld + " -> v" + kNew + "\n",
                           "  [updater] handing off to swap script:\n",
                           "  [updater] v" + kNew + " is current\n",
                       });
  EXPECT_EQ(log.find("REFUSING"), std::string::npos) << log;
  EXPECT_EQ(w.inst.version(), kNew + "\n");
  expect_nothing_left(w.inst);
}

// Two instances that share the installation and the home but not a network (two machines, or
// two sessions of their own): while one unpacks an update, the other starts. It removes what a
// killed update left, and forgets its record, but leaves the live unpacking alone, which then
// completes its update.
TEST(SelfUpdate, AStartLeavesAnUpdateThatAnotherInstanceIsUnpacking) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  const std::string artifact = w.inst.pack(w.out.path());
  w.channel.publish(artifact, kNew);
  const std::string dead = kill_while_unpacking(w.inst);

  // The offline update removes nothing beside the installation before it unpacks.
  UnpackHold hold(w.inst.korrin.dir());
  const auto live = w.inst.start({"--apply-update", artifact});
  ASSERT_EQ(hold.wait_held(120s), live->pid()) << w.inst.korrin.log();
  const std::string unpacking = hold.held_folder();
  ASSERT_NE(unpacking, dead);

  const size_t logged = w.inst.korrin.log().size();
  const auto other = w.inst.korrin.run({w.inst.korrin.exe()}, {"KORRIN_UPDATE_URL=" + w.inst.channel_url},
                                       /*private_network=*/true);
  EXPECT_EQ(other.status, 0) << other.err;
  const std::string tail = w.inst.korrin.log().substr(logged);
  EXPECT_NE(tail.find("  [updater] removed " + dead + ", which an update stopped while unpacking left behind\n"),
            std::string::npos)
      << tail;
  EXPECT_EQ(tail.find(unpacking), std::string::npos) << tail;
  EXPECT_FALSE(testutil::exists(dead));
  EXPECT_TRUE(testutil::exists(unpacking));
  EXPECT_FALSE(testutil::exists(w.inst.korrin.home() + "/.korrin/last_update.json"));

  hold.release();
  EXPECT_EQ(live->wait().status, 0) << w.inst.korrin.log();
  expect_relaunched_program_ends(w.reaper, w.inst);
  EXPECT_EQ(w.inst.version(), kNew + "\n");
  expect_nothing_left(w.inst);
}

// An artifact that does not hold the version its manifest claims: the swap completes, and the
// build it relaunches still reports the old version. Nothing of that swap passes for an update
// stopped before its swap, so the record stays and refuses the artifact: it is applied once.
TEST(SelfUpdate, AnArtifactWithoutTheClaimedVersionIsAppliedOnce) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  w.channel.publish(w.inst.pack(w.out.path(), kOld), kNew);

  const auto first = w.inst.run();
  EXPECT_EQ(first.status, 0) << first.err;
  expect_relaunched_program_ends(w.reaper, w.inst);
  const std::string log = w.inst.korrin.log();
  expect_in_order(log, {"  [updater] handing off to swap script:\n", "  [updater] REFUSING to re-apply ",
                        "  event loop exited cleanly\n"});
  EXPECT_EQ(log.find("handing off"), log.rfind("handing off")) << log;
  EXPECT_EQ(log.find("which an update stopped while unpacking"), std::string::npos) << log;
  EXPECT_TRUE(w.inst.leftovers().empty());
  EXPECT_TRUE(testutil::exists(w.inst.korrin.home() + "/.korrin/last_update.json"));
}

// --apply-update: with no network the file is applied and the new build relaunched; a wrong
// suffix, a missing file and another running instance end with status 1 and the exact texts.
TEST(SelfUpdate, OfflineApplyFromTheCommandLine) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  World w;
  if (!w.ready()) return;
  const std::string artifact = w.inst.pack(w.out.path());
  w.channel.publish(artifact, kNew);  // what the relaunched build asks about

  const auto applied = w.inst.run({"--apply-update", artifact});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("[updater] applying update from " + artifact + "\n"), std::string::npos) << applied.out;
  expect_relaunched_program_ends(w.reaper, w.inst);
  EXPECT_EQ(w.inst.version(), kNew + "\n");
  EXPECT_NE(w.inst.korrin.log().find("  [updater] v" + kNew + " is current\n"), std::string::npos);
  EXPECT_TRUE(w.inst.leftovers().empty());

  const std::string zip = w.out / "Korrin-1.0.2.zip";
  testutil::write_file(zip, "PK");
  const std::string missing = w.out / "Korrin-9.tar.gz";
  const struct {
    std::string file, err, line;
  } failures[] = {
      {zip, "Update failed: Korrin-1.0.2.zip is not a Linux update (expected a .tar.gz file)\n",
       "  --apply-update FAILED: UpdateError('Korrin-1.0.2.zip is not a Linux update (expected a .tar.gz file)')\n"},
      {missing, "Update failed: Update file not found: " + missing + "\n",
       "  --apply-update FAILED: UpdateError('Update file not found: " + missing + "')\n"},
  };
  for (const auto& f : failures) {
    const auto r = w.inst.run({"--apply-update", f.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_NE(w.inst.korrin.log().find(f.line), std::string::npos) << w.inst.korrin.log();
  }

  // A parent folder that other users may change: refused before anything is unpacked beside it.
  ASSERT_EQ(::chmod(w.inst.korrin.dir().c_str(), 01777), 0);
  const auto shared = w.inst.run({"--apply-update", artifact});
  ASSERT_EQ(::chmod(w.inst.korrin.dir().c_str(), 0700), 0);
  EXPECT_EQ(shared.status, 1);
  EXPECT_EQ(shared.err, "Update failed: " + w.inst.korrin.dir() +
                            " is writable by other users \xE2\x80\x94 refusing to replace it\n");
  EXPECT_TRUE(w.inst.leftovers().empty());

  // Another instance holds the lock: refused before the file is looked at.
  ASSERT_TRUE(core::single_instance::acquire());
  const size_t logged = w.inst.korrin.log().size();
  const auto refused = w.inst.run({"--apply-update", missing});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Pellam Desktop is already running. Quit it, then run the update again.\n");
  const std::string tail = w.inst.korrin.log().substr(logged);
  EXPECT_NE(tail.find("  --apply-update refused: Pellam Desktop is already running. Quit it, then run the update "
                      "again.\n"),
            std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("FAILED"), std::string::npos) << tail;
  EXPECT_TRUE(w.reaper.adopted_session_leaders().empty());
}

}  // namespace
