// The local half of self-update: update-file validation, the installation root and whether it can
// be replaced, and each system's replacement. Linux unpacks for real (the runner records the
// detached start instead of making it; the swap itself runs in swap_test); macOS and Windows
// run on a fake runner that answers as their tools would, and are held to the argument vectors
// they produce.
#include "core/updater/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <filesystem>

#include "core/digest.h"
#include "core/fsutil.h"
#include "core/text.h"
#include "core/updater/archive_scan.h"
#include "core/updater/swap.h"
#include "platform/process/fake_process_runner.h"
#include "support/mount_ns.h"
#include "support/other_instance.h"
#include "support/tar_builder.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using platform::process::Completed;
using platform::process::FakeProcessRunner;
using platform::process::RunOptions;
using testutil::TarMember;
using Argv = std::vector<std::string>;

// The message of what `f` throws, "(no error)" when it throws nothing.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The paths in `dir` whose names begin with "pellam-update-".
std::vector<std::string> update_folders(const std::string& dir) {
  return testutil::entries_starting_with(dir, "pellam-update-");
}

// An installed Linux build: <base>/inst/bin with Korrin and VERSION.
std::string make_installation(const std::string& base) {
  const std::string bin = base + "/inst/bin";
  fsutil::make_dirs(bin);
  testutil::write_file(bin + "/Korrin", "#!/bin/sh\n");
  testutil::write_file(bin + "/VERSION", "1.0");
  return bin;
}

// A Linux machine whose tools are `runner`'s and whose running program is `program`.
Host linux_host(FakeProcessRunner& runner, const std::string& program) {
  Host host;
  host.os_key = "linux";
  host.runner = &runner;
  host.executable = program;
  return host;
}

TEST(ValidateArtifact, ExistingFileWithThisSystemsSuffix) {
  testutil::TempDir tmp;
  for (const char* name : {"u.tar.gz", "u.dmg", "u.DMG", "u.exe"}) testutil::write_file(tmp / name, "x");
  fsutil::make_dirs(tmp / "folder.tar.gz");
  const struct {
    std::string os, file, error;
  } cases[] = {
      {"linux", "u.tar.gz", "(no error)"},
      {"mac", "u.dmg", "(no error)"},
      {"win", "u.exe", "(no error)"},
      {"mac", "u.tar.gz", "u.tar.gz is not a macOS update (expected a .dmg file)"},
      {"linux", "u.dmg", "u.dmg is not a Linux update (expected a .tar.gz file)"},
      {"win", "u.tar.gz", "u.tar.gz is not a Windows update (expected a .exe file)"},
      {"mac", "u.DMG", "u.DMG is not a macOS update (expected a .dmg file)"},
      {"linux", "folder.tar.gz", "Update file not found: " + tmp / "folder.tar.gz"},
      {"linux", "missing.tar.gz", "Update file not found: " + tmp / "missing.tar.gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { validate_artifact(tmp / c.file, c.os); }), c.error) << c.os << " " << c.file;
}

// The path is resolved first: a relative one against the working folder, a link to its target,
// whose name the suffix test then reads; every message shows the resolved path.
TEST(ApplySteps, ResolvesTheUpdateFileBeforeAnythingElse) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  testutil::write_file(real + "/update.zip", "x");
  ASSERT_EQ(::symlink("update.zip", (real + "/update.tar.gz").c_str()), 0);
  FakeProcessRunner runner;
  Host host = linux_host(runner, make_installation(real) + "/Korrin");
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(real.c_str()), 0);
  const std::string linked = error_of([&] { apply_steps("update.tar.gz", host); });
  const std::string missing = error_of([&] { apply_steps("./sub/../missing.tar.gz", host); });
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(linked, "update.zip is not a Linux update (expected a .tar.gz file)");
  EXPECT_EQ(missing, "Update file not found: " + real + "/missing.tar.gz");
  EXPECT_TRUE(runner.calls().empty());
}

TEST(CannotUpdateReason, NamesWhatStandsInTheWay) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  fsutil::make_dirs(real + "/bare");
  testutil::write_file(real + "/bare/Korrin", "");
  const std::string bundle = real + "/Applications/Pellam Desktop.app";
  fsutil::make_dirs(bundle + "/Contents/MacOS");
  const struct {
    std::string os, exe;
    std::optional<std::string> reason;
  } cases[] = {
      {"linux", bin + "/Korrin", std::nullopt},
      {"linux", real + "/bare/Korrin",
       real + "/bare is not a Pellam Desktop installation (it lacks Korrin or VERSION) \xE2\x80\x94 refusing to replace it"},
      {"win", real + "/bare/Korrin.exe", std::nullopt},
      {"mac", bundle + "/Contents/MacOS/Korrin", std::nullopt},
      {"mac", bin + "/Korrin",
       "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a packaged app "
       "first."},
  };
  for (const auto& c : cases) {
    Host host;
    host.os_key = c.os;
    host.executable = c.exe;
    EXPECT_EQ(cannot_update_reason(host), c.reason) << c.os << " " << c.exe;
  }
  Host mac;
  mac.os_key = "mac";
  mac.executable = bundle + "/Contents/MacOS/Korrin";
  EXPECT_EQ(install_root(mac), bundle);
}

// An installation on a read-only file system (bind-mounted read-only in a mount namespace of the
// test's own, since root may write anywhere else): the start-up flow is told before it downloads,
// and an apply changes nothing there.
TEST(CannotUpdateReason, ReadOnlyInstallationFolder) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  testutil::TempDir tmp;
  make_installation(tmp.path());
  const std::string mounted = testutil::bind_mount(tmp / "inst", "korrin-ro", /*read_only=*/true);
  ASSERT_FALSE(mounted.empty());
  FakeProcessRunner runner;
  Host host = linux_host(runner, mounted + "/bin/Korrin");
  EXPECT_EQ(cannot_update_reason(host), mounted + " is not writable");
  const std::string artifact = tmp / "update.tar.gz";
  testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "x"), TarMember::file("bin/VERSION", "2")});
  EXPECT_EQ(error_of([&] { apply_linux(artifact, host); }), mounted + "/bin is not writable");
  EXPECT_TRUE(runner.calls().empty());
  host.os_key = "mac";
  fsutil::make_dirs(tmp / "inst/Pellam.app/Contents/MacOS");
  host.executable = mounted + "/Pellam.app/Contents/MacOS/Korrin";
  EXPECT_EQ(cannot_update_reason(host), mounted + " is not writable");
  EXPECT_EQ(error_of([&] { apply_mac(artifact, host); }),
            mounted + " is not writable \xE2\x80\x94 install Pellam Desktop somewhere writable (drag it into "
                      "Applications) and run this again.");
}

// Another user who may change the installation folder or its parent could put a folder of their
// own at the installation's name while the swap has it free, and the relaunch would start their
// program: such an installation is not updated, neither by the start-up flow (before anything is
// fetched) nor by an apply (before anything is unpacked). The installation here is <tmp>/inst/bin.
TEST(CannotUpdateReason, AFolderOtherUsersMayChangeIsNotReplaced) {
  const gid_t nogroup = 65534;
  const struct {
    const char* what;
    std::string folder;  // below the temporary folder
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool refused;
  } cases[] = {
      {"parent writable by anyone, sticky", "inst", 0, 0, 01777, true},
      {"parent writable by anyone", "inst", 0, 0, 0777, true},
      {"parent of another user", "inst", 65534, nogroup, 0755, true},
      {"installation writable by another group", "inst/bin", 0, nogroup, 0775, true},
      {"installation writable by anyone", "inst/bin", 0, 0, 0757, true},
      {"parent writable by the user's private group only", "inst", 0, 0, 0775, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    const std::string real = fsutil::real_path(tmp.path()).value();
    const std::string bin = make_installation(real);
    const std::string folder = real + "/" + c.folder;
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string reason = folder + " is writable by other users \xE2\x80\x94 refusing to replace it";
    FakeProcessRunner runner;
    Host host = linux_host(runner, bin + "/Korrin");
    EXPECT_EQ(cannot_update_reason(host), c.refused ? std::optional(reason) : std::nullopt);
    const std::string artifact = real + "/update.tar.gz";
    testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "new"), TarMember::file("bin/VERSION", "2")});
    const std::string error = error_of([&] { apply_linux(artifact, host); });
    EXPECT_EQ(error, c.refused ? reason : "(no error)");
    EXPECT_EQ(runner.calls().size(), c.refused ? 0u : 1u);  // the hand-off
    for (const auto& staging : update_folders(real + "/inst")) fsutil::remove_tree(staging);
    // The rule is the Linux swap's: a macOS bundle in a shared folder (/Applications) stays updatable.
    fsutil::make_dirs(real + "/inst/Pellam.app/Contents/MacOS");
    host.os_key = "mac";
    host.executable = real + "/inst/Pellam.app/Contents/MacOS/Korrin";
    EXPECT_EQ(cannot_update_reason(host), std::nullopt);
  }
}

// Only the installation and its parent were judged: another user who owned, or could write in, a
// folder above the parent could move the parent aside during the swap and put their own in its
// place, and root's relaunch ran their build. Every folder above the parent is judged now, as the
// data folder's are: a sticky one only above a parent of ours, which no one else may move. The
// installation here is <tmp>/a/inst/bin; where it is refused, `move` shows nobody may move the
// parent (or the folder that holds it) aside, and where a sticky folder lets it pass, that nobody
// may not.
TEST(CannotUpdateReason, AFolderAboveTheParentOtherUsersMayChangeIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to user nobody";
  const std::string by_nobody = " is owned by user 65534 (nobody), not by user 0 (root) who runs this program";
  const std::string open_to = " (owner user 0 (root)) is writable by other users (mode ";
  const struct {
    const char* what;
    const char* layout;    // run as root in <tmp>
    const char* at_fault;  // below <tmp> ("." for <tmp> itself); "" when the installation may be replaced
    std::string why;
    const char* move;  // what nobody tries in <tmp>: moving the parent, or the folder that holds it, aside
    bool moved;
  } cases[] = {
      {"a grandparent of another user", "chown nobody a", "a", by_nobody, "mv a/inst a/theirs", true},
      {"a grandparent writable by anyone", "chmod 0777 a", "a", open_to + "0777)", "mv a/inst a/theirs", true},
      {"a grandparent another group may write in", "chgrp nogroup a && chmod 0775 a", "a", open_to + "0775)",
       "mv a/inst a/theirs", true},
      {"a folder further up of another user", "chown nobody .", ".", by_nobody, "mv a theirs", true},
      {"a sticky grandparent above a parent of ours", "chmod 1777 a", "", "", "mv a/inst a/theirs", false},
      {"a sticky grandparent above a parent of another user", "chmod 1777 a && chown nobody a/inst", "a/inst",
       by_nobody, "mv a/inst a/theirs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    const std::string real = fsutil::real_path(tmp.path()).value();
    ::chmod(real.c_str(), 0755);
    const std::string bin = make_installation(real + "/a");
    const std::string artifact = real + "/update.tar.gz";
    testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "new"), TarMember::file("bin/VERSION", "2")});
    ASSERT_EQ(testutil::run({"/bin/sh", "-c", c.layout}, {}, real).status, 0);
    const std::string at_fault = std::string(c.at_fault) == "." ? real : real + "/" + c.at_fault;
    const std::optional<std::string> reason =
        *c.at_fault ? std::optional(at_fault + c.why + " \xE2\x80\x94 refusing to replace " + bin) : std::nullopt;
    FakeProcessRunner runner;
    Host host = linux_host(runner, bin + "/Korrin");
    EXPECT_EQ(cannot_update_reason(host), reason);
    EXPECT_EQ(error_of([&] { apply_linux(artifact, host); }), reason.value_or("(no error)"));
    EXPECT_EQ(runner.calls().size(), reason ? 0u : 1u);  // the hand-off
    for (const auto& staging : update_folders(real + "/a/inst")) fsutil::remove_tree(staging);
    const int moved = testutil::run({"runuser", "-u", "nobody", "--", "/bin/sh", "-c", c.move}, {}, real).status;
    EXPECT_EQ(moved == 0, c.moved) << "nobody's " << c.move;
  }
}

TEST(ApplyLinux, UnpacksBesideTheInstallationAndHandsTheSwapOff) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string artifact = real + "/update.tar.gz";
  testutil::write_tar_gz(artifact, {TarMember::folder("bin/", 0755),
                                    TarMember::file("bin/Korrin", "new", 0755),
                                    TarMember::file("bin/VERSION", "2.0"),
                                    TarMember::folder("bin/lib/", 0555),
                                    TarMember::file("bin/lib/libx.so", "so", 0444)});
  FakeProcessRunner runner;
  // Until the hand-off the folder's mark lies beside it, held: a start leaves it alone.
  std::string marked;
  runner.on_start_detached = [&](const Argv&) {
    for (const auto& path : update_folders(real + "/inst"))
      if (path.ends_with(UNPACKING_SUFFIX)) marked = path;
    const fsutil::Fd mark(::open(marked.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(mark.valid());
    EXPECT_NE(::flock(mark.get(), LOCK_EX | LOCK_NB), 0);
  };
  Host host = linux_host(runner, bin + "/Korrin");
  apply_linux(artifact, host);

  // Handed off: the folder is the script's now, and its mark has gone.
  const auto staging = update_folders(real + "/inst");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(marked, staging[0] + UNPACKING_SUFFIX);
  EXPECT_EQ(testutil::file_mode(staging[0]), 0700u);
  EXPECT_EQ(testutil::read_file(staging[0] + "/bin/VERSION"), "2.0");
  EXPECT_EQ(testutil::file_mode(staging[0] + "/bin/lib"), 0755u);  // open to its owner, or it could not go
  EXPECT_EQ(testutil::read_file(staging[0] + "/bin/lib/libx.so"), "so");
  // No tool unpacks: the one run is the detached start.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].detached);
  EXPECT_EQ(calls[0].argv, (Argv{"/bin/sh", "-c",
                                 swap_script(bin, staging[0] + "/bin", "exec " + shell_quote(bin + "/Korrin"),
                                             "rm -rf " + shell_quote(staging[0]))}));
  fsutil::remove_tree(staging[0]);  // the script's own clean-up, which this test does not run
}

// The download hands over a descriptor on the file it hashed, and the signed SHA-256: bytes
// rewritten in that very file since (the same size, the same headers) are refused before anything
// is unpacked, in any letter case of the signed digest; the verified bytes are installed.
TEST(ApplyLinux, InstallsOnlyTheBytesWithTheSignedHash) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string artifact = real + "/update.tar.gz";
  testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "ours"), TarMember::file("bin/VERSION", "2")});
  const std::string signed_sha = digest::sha256_file_hex(artifact);
  const fsutil::Fd hashed = open_archive(artifact);
  testutil::write_tar_gz(real + "/theirs.tar.gz", {TarMember::file("bin/Korrin", "evil"), TarMember::file("bin/VERSION", "2")});
  const std::string theirs = testutil::read_file(real + "/theirs.tar.gz");
  const fsutil::Fd writer(::open(artifact.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fsutil::write_all(writer.get(), theirs));

  FakeProcessRunner runner;
  Host host = linux_host(runner, bin + "/Korrin");
  EXPECT_EQ(error_of([&] { apply_linux(artifact, host, hashed.get(), signed_sha); }),
            "update.tar.gz changed after it was verified (its SHA-256 is now " + digest::sha256_hex(theirs) +
                ", the signed one " + signed_sha + ") \xE2\x80\x94 refusing it");
  EXPECT_TRUE(update_folders(real + "/inst").empty());
  EXPECT_TRUE(runner.calls().empty());

  testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "ours"), TarMember::file("bin/VERSION", "2")});
  std::string upper = signed_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of([&] { apply_linux(artifact, host, hashed.get(), upper); }), "(no error)");
  const auto staging = update_folders(real + "/inst");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(testutil::read_file(staging[0] + "/bin/Korrin"), "ours");
  fsutil::remove_tree(staging[0]);
}

// Every failure leaves the installation as it was and no extraction folder behind, read-only
// folders from the archive included.
TEST(ApplyLinux, FailuresLeaveNothingBehind) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string artifact = real + "/update.tar.gz";
  const std::vector<TarMember> good = {TarMember::file("bin/Korrin", "new"), TarMember::file("bin/VERSION", "2")};
  const std::string too_long(300, 'n');  // a name the file system refuses
  enum Fault { none, start_fails, stopped };
  const struct {
    const char* what;
    std::vector<TarMember> members;
    Fault fault;
    std::string error;  // its beginning
  } cases[] = {
      {"no top folder", {TarMember::file("other/Korrin", "x"), TarMember::folder("other/ro/", 0500)}, none,
       "update.tar.gz does not contain a bin/ directory"},
      {"top folder is a link", {TarMember::link_to("bin", ".")}, none, "update.tar.gz does not contain a bin/ directory"},
      {"no VERSION", {TarMember::file("bin/Korrin", "x")}, none, "update.tar.gz does not contain bin/VERSION"},
      {"climbing member", {TarMember::file("bin/../../evil", "x")}, none,
       "update.tar.gz is not a safe update archive: member 'bin/../../evil' has a '..' component"},
      {"unpacking fails", {TarMember::folder("bin/ro/", 0500), TarMember::file("bin/" + too_long, "x")}, none,
       "cannot unpack 'bin/" + too_long + "' from update.tar.gz: File name too long"},
      {"no shell", good, start_fails, "cannot run '/bin/sh': No such file or directory"},
      {"stopped", good, stopped, "update.tar.gz was not installed: the update was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::write_tar_gz(artifact, c.members);
    FakeProcessRunner runner;
    runner.on_start_detached = [&](const Argv&) {
      if (c.fault == start_fails) throw OSError(ENOENT, "cannot run '/bin/sh': No such file or directory");
    };
    Host host = linux_host(runner, bin + "/Korrin");
    CancelFlag stop;
    if (c.fault == stopped) stop.set();
    const std::string error = error_of([&] { apply_linux(artifact, host, -1, "", &stop); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(runner.calls().size(), c.fault == start_fails ? 1u : 0u);
    EXPECT_TRUE(update_folders(real + "/inst").empty());
    EXPECT_EQ(testutil::read_file(bin + "/VERSION"), "1.0");
  }
}

// Archives that GNU tar and libarchive read differently: a pax global header's link target, which
// libarchive ignores and tar applies, and a GNU long link name before a pax one, which libarchive
// takes and tar overrides. The link that was checked is the link that lands: bin/escape -> ui.
TEST(ApplyLinux, InstallsTheLinksThatWereChecked) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string artifact = real + "/update.tar.gz";
  using testutil::pax_record;
  using testutil::tar_body;
  using testutil::tar_header;
  const std::string build = tar_header("bin/", '5', 0, "", 0755) + tar_header("bin/ui/", '5', 0, "", 0755) +
                            tar_header("bin/Korrin", '0', 4, "", 0755) + tar_body("new\n") +
                            tar_header("bin/VERSION", '0', 4) + tar_body("2.0\n");
  const std::string global = pax_record("linkpath", "../../outside");
  const std::string local = pax_record("linkpath", "../../outside");
  const struct {
    const char* what;
    std::string before_link;  // the blocks ahead of bin/escape's own header
  } cases[] = {
      {"pax global link target", tar_header("pax_global_header", 'g', global.size()) + tar_body(global)},
      {"GNU long link name, then a pax one", tar_header("././@LongLink", 'K', 3) + tar_body(std::string("ui\0", 3)) +
                                                 tar_header("PaxHeaders/escape", 'x', local.size()) + tar_body(local)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::write_gz(artifact, build + c.before_link + tar_header("bin/escape", '2', 0, "ui", 0777) + testutil::tar_end());
    FakeProcessRunner runner;
    Host host = linux_host(runner, bin + "/Korrin");
    EXPECT_EQ(error_of([&] { apply_linux(artifact, host); }), "(no error)");
    const auto staging = update_folders(real + "/inst");
    ASSERT_EQ(staging.size(), 1u);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(staging[0] + "/bin/escape", ec).string(), "ui");
    fsutil::remove_tree(staging[0]);
  }
}

// What a swap could not remove lies beside the installation under its marked name; the next
// start removes it (folders its owner may not enter included) and says so, and leaves alone a
// pellam-update- folder a swap may still be using.
TEST(RemoveUpdateLeftovers, RemovesOnlyWhatTheSwapMarkedForIt) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string left = real + "/inst/pellam-update-Ab3dE9" + LEFTOVER_SUFFIX;
  fsutil::make_dirs(left + "/old/lib/shut");
  testutil::write_file(left + "/old/lib/shut/x.so", "so");
  ASSERT_EQ(::chmod((left + "/old/lib/shut").c_str(), 0), 0);
  ASSERT_EQ(::chmod((left + "/old/lib").c_str(), 0), 0);
  const std::string in_use = real + "/inst/pellam-update-Zz9yX8";
  fsutil::make_dirs(in_use + "/bin");
  FakeProcessRunner runner;

  testing::internal::CaptureStdout();
  remove_update_leftovers(linux_host(runner, bin + "/Korrin"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(testutil::exists(left));
  EXPECT_TRUE(testutil::exists(in_use + "/bin"));
  EXPECT_EQ(printed, "[updater] removed " + left + ", which an earlier update could not remove\n");
  EXPECT_EQ(testutil::read_file(bin + "/VERSION"), "1.0");
  // Elsewhere, and without an installation, nothing happens and nothing fails.
  fsutil::make_dirs(left);
  Host mac = linux_host(runner, bin + "/Korrin");
  mac.os_key = "mac";
  remove_update_leftovers(mac);
  remove_update_leftovers(linux_host(runner, real + "/nowhere/Korrin"));
  EXPECT_TRUE(testutil::exists(left));
}

// Each unpacking folder a start finds beside the installation, by what its mark says: one whose
// unpacking process has gone (killed, or a power cut) is removed with its mark, and said to have
// stopped before its swap; one whose process holds its mark (another instance unpacks right now)
// stays, and so does one without a mark (handed to a swap script). A mark whose folder has gone
// goes too.
TEST(RemoveUpdateLeftovers, RemovesWhatAnUnpackingThatDiedLeft) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string inst = real + "/inst";
  FakeProcessRunner runner;
  enum State { dead, live, handed_off, folder_gone };
  const struct {
    const char* what;
    State state;
    bool folder_stays, mark_stays, stopped;
    std::string line;  // "" for none
  } cases[] = {
      {"its process died", dead, false, false, true, "removed @, which an update stopped while unpacking left behind"},
      {"its process unpacks", live, true, true, false, ""},
      {"handed to the swap", handed_off, true, false, false, ""},
      {"its folder went, its mark stayed", folder_gone, false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = make_update_folder(inst);
    const std::string mark = folder + UNPACKING_SUFFIX;
    fsutil::make_dirs(folder + "/bin/lib");
    testutil::write_file(folder + "/bin/lib/x.so", "so");
    ASSERT_EQ(::symlink(bin.c_str(), (folder + "/bin/up").c_str()), 0);  // never followed
    if (c.state != handed_off) testutil::write_file(mark, "");
    if (c.state == folder_gone) fsutil::remove_tree(folder);
    fsutil::Fd held;
    if (c.state == live) {
      held.reset(::open(mark.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    }

    testing::internal::CaptureStdout();
    const bool stopped = remove_update_leftovers(linux_host(runner, bin + "/Korrin"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(testutil::exists(folder), c.folder_stays);
    EXPECT_EQ(testutil::exists(mark), c.mark_stays);
    std::string line = c.line;
    if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, folder);
    EXPECT_EQ(printed, line.empty() ? "" : "[updater] " + line + "\n");
    EXPECT_EQ(testutil::read_file(bin + "/VERSION"), "1.0");
    held.reset();
    fsutil::remove_tree(folder);
    ::unlink(mark.c_str());
  }
}

// Where no lock can be taken, an update still unpacks and hands off; a start cannot tell a live
// unpacking from a dead one's, so it leaves the folder (it may be another instance's work) but
// says the apply stopped, so that its record refuses nothing; once the mark is a day old, no
// unpacking can still be running, and the folder goes.
TEST(RemoveUpdateLeftovers, AFileSystemWithoutLocks) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string bin = make_installation(real);
  const std::string inst = real + "/inst";
  FakeProcessRunner runner;
  const std::string artifact = real + "/update.tar.gz";
  testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "new", 0755), TarMember::file("bin/VERSION", "2.0")});
  EXPECT_EQ(testutil::exit_status_without_locks([&] {
              apply_linux(artifact, linux_host(runner, bin + "/Korrin"));
              return static_cast<int>(update_folders(inst).size());
            }),
            1);  // unpacked and handed off: the folder without its mark
  for (const auto& path : update_folders(inst)) fsutil::remove_tree(path);

  for (const bool day_old : {false, true}) {
    SCOPED_TRACE(day_old ? "a day old" : "young");
    const std::string folder = make_update_folder(inst);
    const std::string mark = folder + UNPACKING_SUFFIX;
    testutil::write_file(folder + "/x", "x");
    testutil::write_file(mark, "");
    if (day_old) {
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 25 * 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(testutil::exit_status_without_locks([&] { return remove_update_leftovers(linux_host(runner, bin + "/Korrin")) ? 1 : 0; }), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testutil::exists(folder), !day_old);
    EXPECT_EQ(testutil::exists(mark), !day_old);
    EXPECT_EQ(printed, day_old ? "[updater] removed " + folder + ", which an update stopped while unpacking left behind\n"
                               : "[updater] cannot tell whether an update is still unpacking into " + folder +
                                     " (No locks available) \xE2\x80\x94 leaving it\n");
    fsutil::remove_tree(folder);
    ::unlink(mark.c_str());
  }
}

// An archive that fits every bound but not the file system the installation is on: refused
// before the extraction folder exists, on a 1 MiB file system of the test's own.
TEST(ApplyLinux, RefusesWhatTheFileSystemHasNoRoomFor) {
  if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
  ASSERT_TRUE(testutil::private_media());
  const std::string small = "/media/korrin-small";
  fsutil::make_dirs(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const std::string bin = make_installation(small);
  testutil::TempDir tmp;
  const std::string artifact = tmp / "update.tar.gz";
  // Bytes that do not compress, so the archive is within 20 times of what it unpacks to.
  std::string blob(2 * 1024 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : blob) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  testutil::write_tar_gz(artifact, {TarMember::file("bin/Korrin", "new"), TarMember::file("bin/VERSION", "2.0"),
                                    TarMember::file("bin/blob", blob)});
  FakeProcessRunner runner;
  Host host = linux_host(runner, bin + "/Korrin");
  struct statvfs fs {};
  ASSERT_EQ(::statvfs((small + "/inst").c_str(), &fs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  EXPECT_EQ(error_of([&] { apply_linux(artifact, host); }),
            "update.tar.gz unpacks to " + std::to_string(blob.size() + 6) + " bytes \xE2\x80\x94 refusing it (" +
                std::to_string(free) + " bytes are free in " + small + "/inst)");
  EXPECT_TRUE(update_folders(small + "/inst").empty());
  EXPECT_TRUE(runner.calls().empty());
  ::umount(small.c_str());
}

// macOS: the image's first bundle, the signature rule, the detach on each refusal.
TEST(ApplyMac, ArgumentVectorsOfEachOutcome) {
  testutil::TempDir tmp;
  const std::string real = fsutil::real_path(tmp.path()).value();
  const std::string app = real + "/Applications/Pellam Desktop.app";
  fsutil::make_dirs(app + "/Contents/MacOS");
  fsutil::make_dirs(real + "/tmp");
  const std::string artifact = real + "/Pellam Desktop 2.0.dmg";
  testutil::write_file(artifact, "image");
  const struct {
    const char* what;
    std::vector<std::string> bundles;  // at the image's top
    bool attach_fails, installed_signed, new_signed;
    std::string error;
    std::vector<std::string> tools;  // the tools run, in order ("codesign:app" names the bundle verified)
  } cases[] = {
      {"both signed", {"Pellam Desktop.app"}, false, true, true, "(no error)",
       {"attach", "codesign:app", "codesign:new", "sh"}},
      {"installed unsigned: new one not verified", {"Pellam Desktop.app"}, false, false, false, "(no error)",
       {"attach", "codesign:app", "sh"}},
      {"signed over unsigned refused", {"Pellam Desktop.app"}, false, true, false,
       "Pellam Desktop 2.0.dmg failed signature verification, but the installed app is signed. Refusing to apply.",
       {"attach", "codesign:app", "codesign:new", "detach"}},
      {"no bundle", {"README"}, false, true, true, "No .app found inside Pellam Desktop 2.0.dmg", {"attach", "detach"}},
      {"attach fails", {}, true, true, true, "Command ['hdiutil', 'attach', ", {"attach"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcessRunner runner;
    std::string mount;
    runner.on_run = [&](const Argv& argv, const RunOptions& o) {
      EXPECT_TRUE(o.capture_output);
      if (argv[0] == "hdiutil" && argv[1] == "attach") {
        mount = argv[5];
        if (c.attach_fails) return Completed{1, ""};
        for (const auto& b : c.bundles) fsutil::make_dirs(mount + "/" + b);
      }
      if (argv[0] == "codesign") return Completed{(argv[4] == app ? c.installed_signed : c.new_signed) ? 0 : 1, ""};
      return Completed{};
    };
    Host host;
    host.os_key = "mac";
    host.runner = &runner;
    host.executable = app + "/Contents/MacOS/Korrin";
    host.temp_dir = real + "/tmp";
    const std::string error = error_of([&] { apply_mac(artifact, host); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;

    ASSERT_EQ(mount.rfind(real + "/tmp/pellam-update-", 0), 0u) << mount;
    const std::string new_app = mount + "/Pellam Desktop.app";
    std::vector<std::string> tools;
    for (const auto& call : runner.calls()) {
      const Argv& a = call.argv;
      if (a == Argv{"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount, artifact})
        tools.push_back("attach");
      else if (a == Argv{"hdiutil", "detach", mount})
        tools.push_back("detach");
      else if (a == Argv{"codesign", "--verify", "--deep", "--strict", app})
        tools.push_back("codesign:app");
      else if (a == Argv{"codesign", "--verify", "--deep", "--strict", new_app})
        tools.push_back("codesign:new");
      else if (call.detached &&
               a == Argv{"/bin/sh", "-c",
                         swap_script(app, new_app, "open " + shell_quote(app),
                                     "hdiutil detach " + shell_quote(mount) + " || true", "ditto")})
        tools.push_back("sh");
      else
        tools.push_back("unexpected: " + core::text::list_form(a));
    }
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(testutil::exists(mount), !c.attach_fails);
    fsutil::remove_tree(mount);
  }
}

// What PowerShell says of a file, as its JSON answer; "fails" for a failed run.
Completed powershell_answer(const std::string& status, const nlohmann::json& ekus) {
  if (status == "fails") return {1, ""};
  return {0, nlohmann::json{{"Status", status}, {"Subject", "CN=Someone"}, {"Ekus", ekus}}.dump()};
}

TEST(ApplyWin, PublisherRuleDecidesWhetherTheInstallerRuns) {
  const std::string eku = "1.3.6.1.4.1.99999.7";
  const std::string exe = "C:\\Users\\o'brien\\AppData\\Local\\Programs\\Korrin\\Korrin.exe";
  const std::string artifact = "/home/o'brien/Downloads/Korrin Setup 2.0.exe";
  const std::string refusal =
      "Korrin Setup 2.0.exe is not signed by Mestrove, and the installed app is Mestrove-signed or its signature "
      "could not be read. Refusing to apply.";
  const struct {
    std::optional<std::string> pin;
    std::string installed, installer;  // PowerShell's status of each
    nlohmann::json installed_ekus, installer_ekus;
    bool runs;
    int powershell_runs;
  } cases[] = {
      {std::nullopt, "NotSigned", "NotSigned", nullptr, nullptr, true, 0},  // pinning off: no PowerShell at all
      {eku, "fails", "Valid", nullptr, eku, true, 2},
      {eku, "fails", "NotSigned", nullptr, nullptr, false, 2},
      {eku, "Valid", "Valid", {eku, "1.3.6.1.5.5.7.3.3"}, eku, true, 2},  // a lone text counts as a list
      {eku, "Valid", "Valid", eku, "1.3.6.1.5.5.7.3.3", false, 2},
      {eku, "Valid", "HashMismatch", eku, eku, false, 2},
      {eku, "NotSigned", "NotSigned", nullptr, nullptr, true, 1},   // positively not ours: not tested
      {eku, "Valid", "NotSigned", "1.2.3", nullptr, true, 1},       // another publisher
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " / " + c.installer);
    FakeProcessRunner runner;
    runner.on_run = [&](const Argv& argv, const RunOptions& o) {
      EXPECT_EQ(Argv(argv.begin(), argv.end() - 1),
                (Argv{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
      EXPECT_TRUE(o.capture_output);
      EXPECT_EQ(o.timeout, std::chrono::milliseconds(30000));
      EXPECT_FALSE(o.check);
      const bool of_installed = argv.back().find("Korrin.exe") != std::string::npos;
      return of_installed ? powershell_answer(c.installed, c.installed_ekus)
                          : powershell_answer(c.installer, c.installer_ekus);
    };
    Host host;
    host.os_key = "win";
    host.runner = &runner;
    host.executable = exe;
    host.publisher_eku = c.pin;
    const std::string error = error_of([&] { apply_win(artifact, host); });
    EXPECT_EQ(error, c.runs ? "(no error)" : refusal);
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.powershell_runs + (c.runs ? 1 : 0)));
    if (c.runs) {
      EXPECT_TRUE(calls.back().detached);
      EXPECT_EQ(calls.back().argv, (Argv{artifact, "/SILENT", "/NORESTART"}));
    }
  }
}

TEST(WinSignature, LiteralPathAndAnswers) {
  const struct {
    std::string in, out;
  } literals[] = {
      {"C:\\plain\\x.exe", "C:\\plain\\x.exe"},
      {"C:\\O'Brien\\x.exe", "C:\\O''Brien\\x.exe"},
      {"C:\\\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B.exe",
       "C:\\\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B.exe"},
  };
  for (const auto& l : literals) EXPECT_EQ(powershell_literal(l.in), l.out);

  FakeProcessRunner runner;
  Completed answer;
  runner.on_run = [&](const Argv& argv, const RunOptions&) {
    EXPECT_EQ(argv.back(),
              "$s = Get-AuthenticodeSignature -LiteralPath 'C:\\O''Brien\\x.exe'; [pscustomobject]@{ Status = "
              "$s.Status.ToString(); Subject = $s.SignerCertificate.Subject; Ekus = "
              "@($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object ObjectId) } | ConvertTo-Json -Compress");
    return answer;
  };
  const struct {
    Completed answer;
    std::optional<nlohmann::json> record;
  } answers[] = {
      {{0, "{\"Status\":\"Valid\",\"Subject\":null,\"Ekus\":[]}"},
       nlohmann::json{{"Status", "Valid"}, {"Subject", nullptr}, {"Ekus", nlohmann::json::array()}}},
      {{1, "{\"Status\":\"Valid\"}"}, std::nullopt},
      {{0, "Get-AuthenticodeSignature : not recognized"}, std::nullopt},
      {{0, "{\"Status\":\"\xff\"}"}, std::nullopt},
  };
  for (const auto& a : answers) {
    answer = a.answer;
    EXPECT_EQ(win_signature("C:\\O'Brien\\x.exe", runner), a.record) << a.answer.out;
  }
  platform::process::FakeProcessRunner timing_out;
  timing_out.on_run = [](const Argv& argv, const RunOptions& o) -> Completed {
    throw platform::process::TimeoutExpired(argv, *o.timeout);
  };
  EXPECT_EQ(win_signature("C:\\x.exe", timing_out), std::nullopt);
}

TEST(WinSignature, OnlyAValidRecordWithThePinnedUsageIsTheMakers) {
  const std::string eku = "1.3.6.1.4.1.99999.7";
  using nlohmann::json;
  const struct {
    std::optional<json> sig;
    std::optional<std::string> pin;
    bool ours;
  } cases[] = {
      {json{{"Status", "Valid"}, {"Ekus", json::array({eku})}}, eku, true},
      {json{{"Status", "Valid"}, {"Ekus", eku}}, eku, true},
      {json{{"Status", "Valid"}, {"Ekus", eku}}, std::nullopt, false},
      {json{{"Status", "valid"}, {"Ekus", eku}}, eku, false},
      {json{{"Status", "Valid"}}, eku, false},
      {json{{"Status", "Valid"}, {"Ekus", nullptr}}, eku, false},
      {json::object(), eku, false},
      {std::nullopt, eku, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sig_is_mestrove(c.sig, c.pin), c.ours) << (c.sig ? c.sig->dump() : "none");
}

}  // namespace
}  // namespace core::updater
