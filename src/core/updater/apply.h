// The local half of self-update: what to do with an update file that is already on disk. It takes
// no URL, token, build environment or manifest, so `--apply-update <file>` works with no network;
// the start-up flow calls it with the artifact it has just downloaded and verified.
//
// Per system (OS key): the update file's suffix, its label in messages, and what it replaces:
//   mac    .dmg     macOS    a disk image with an .app bundle at its top, replacing the .app that
//                            encloses the running program (copied in by the swap script)
//   win    .exe     Windows  the application's installer, run detached; it upgrades in place and
//                            relaunches the application itself
//   linux  .tar.gz  Linux    a tar archive whose top folder is named like the installation folder
//                            (the running program's folder, holding Korrin and VERSION), moved in
//                            by the swap script
// Every tool runs through a process runner from an argument vector, never through a shell; only
// the swap script is shell text, its paths quoted.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/cancel_flag.h"
#include "core/updater/log.h"
#include "platform/process/process_runner.h"

namespace core::updater {

// The update file's suffix and label for an OS key ("linux" for any key but "mac" and "win").
std::string update_suffix(const std::string& os_key);
std::string os_label(const std::string& os_key);

// The build setting that switches on publisher pinning of Windows installers: the object
// identifier of the maker's code-signing key usage; none as shipped (pinning off).
std::optional<std::string> win_publisher_eku();

// What the local half reaches of the machine. The defaults are this machine's; tests give another
// system's key, a fake runner, a program path of their choosing and a temporary folder.
struct Host {
  std::string os_key = platform_key();
  platform::process::ProcessRunner* runner = &platform::process::system_runner();
  std::string executable;  // the running program as the system reports it; "" for this process's
  std::string temp_dir;    // the system's temporary folder; "" for TMPDIR, else /tmp
  std::optional<std::string> publisher_eku = win_publisher_eku();

  // `executable`, or this process's program (/proc/self/exe), not resolved further.
  std::string program() const;
  std::string temporary_folder() const;
};

// Returns when `artifact` is an existing regular file (links followed) whose name ends with the
// suffix of `os_key` (case-sensitive). Throws UpdateError "Update file not found: <path>" or
// "<name> is not a <label> update (expected a <suffix> file)".
void validate_artifact(const std::string& artifact, const std::string& os_key = platform_key());

// The nearest folder enclosing `executable` (resolved) whose name has the extension ".app";
// nullopt when there is none (a source run).
std::optional<std::string> mac_app_bundle(const std::string& executable);

// The folder an update replaces: on macOS the enclosing .app bundle, elsewhere the running
// program's folder, resolved. Throws UpdateError on macOS outside a bundle, and on Linux when the
// folder does not hold the regular files Korrin and VERSION (it is not an installation of ours,
// and nothing in it may be replaced).
std::string install_root(const Host& host = {});

// Why this installation cannot replace itself, or nullopt when it can: install_root's refusal,
// "<parent> is not writable" (on Linux also "<root> is not writable", and shared_folder_reason's),
// or on macOS for a root under /Volumes/ "running from the disk image at <parent> — drag Pellam
// Desktop into Applications to enable updates". Errors other than UpdateError reach the caller.
std::optional<std::string> cannot_update_reason(const Host& host = {});

// "<folder> is writable by other users — refusing to replace it" when another user may change the
// Linux installation `root` or its parent folder (fsutil::writable_by_others, sticky or not),
// nullopt otherwise: between the swap's two moves the installation's name is free, and another
// user could put a folder of their own there for the relaunch to start. Before that, the folders
// above the parent are judged as the data folder's are (fsutil::way_not_ours_reason, whose reason
// is given followed by " — refusing to replace <root>"): whoever may change one of them could move
// the parent aside and put their own in its place; one that cannot be examined is refused too,
// with the examination's error.
std::optional<std::string> shared_folder_reason(const std::string& root);

// Beside the Linux installation, an update unpacks into a new folder "pellam-update-XXXXXX" whose
// mark, the file "pellam-update-XXXXXX.unpacking" beside it, exists from before the first member is
// written until the folder is handed to the swap script (or removed after a failure), and is held
// locked (flock) by the unpacking process all that time. A mark whose lock a start can take was
// left by a process that died while unpacking (the kernel drops the lock however it dies), and so
// by an update that never reached the swap. A folder without a mark is the swap script's.
inline constexpr const char* UNPACKING_SUFFIX = ".unpacking";
// On a file system that keeps no locks the mark's lock cannot say whether its writer lives; a
// mark last changed this long ago is taken for a dead one's all the same: no unpacking lasts that
// long.
inline constexpr std::chrono::hours UNPACKING_UNLOCKED_STALE{24};

// Replaces this installation with `artifact` and relaunches: resolves and validates it, logs
// "applying update from <path>", hands the replacement to a detached process and ends this
// process at once with status 0 (from whatever thread calls it). Throws on failure, with the
// installation untouched: UpdateError, the runner's errors, core::OSError. `hashed`, when not -1,
// is a descriptor open on the update file's bytes as they were verified (the download's): the
// Linux replacement then reads only it, never the file again by its name, which another user may
// have changed since. Without it the file is opened once and that descriptor serves every step.
// `sha256`, when not empty, is the signed SHA-256 those bytes had (any letter case): on Linux the
// bytes the check reads, and those the unpacking reads, must have it too. Once `stop` (when given)
// is set, an apply that has not handed off yet gives up: it throws stopped_error (archive_scan.h),
// the installation untouched and its unpacking folder removed.
[[noreturn]] void apply(const std::string& artifact, int hashed = -1, const std::string& sha256 = "",
                        const CancelFlag* stop = nullptr);

// apply() up to the hand-off, without ending the process: returns once the replacement runs
// detached. For apply() and its tests.
void apply_steps(const std::string& artifact, const Host& host, int hashed = -1, const std::string& sha256 = "",
                 const CancelFlag* stop = nullptr);

// The per-system steps; `artifact` is resolved and validated. Each returns once the replacement
// has been handed to a detached process, and throws on failure.
//
// Linux: checks the archive's members (check_archive, with the bounds for its size and the free
// space beside the installation), unpacks exactly those (unpack_checked) into a new pellam-update-
// folder beside the installation, checks its top folder and hands the swap to the script. Reads
// the archive only from `hashed`, or from one opening of `artifact` when it is -1. Refuses ("<file
// name> changed after it was verified ...") when the bytes the check read do not have `sha256`
// (when given); the unpacking must read those very bytes again. The folder carries its mark (see
// UNPACKING_SUFFIX) until the hand-off; it is removed on every failure here, a stop included (the
// script removes it after a swap).
void apply_linux(const std::string& artifact, const Host& host, int hashed = -1, const std::string& sha256 = "",
                 const CancelFlag* stop = nullptr);
// macOS: attaches the image read-only at a new pellam-update- folder in the temporary folder,
// takes its first .app, refuses an unsigned one over a signed installation, and hands the copy
// to the swap script (which detaches the image).
void apply_mac(const std::string& artifact, const Host& host);
// Windows: with pinning set, refuses an installer not signed by the maker unless the installed
// program is positively not the maker's; then starts the installer detached.
void apply_win(const std::string& artifact, const Host& host);

// A new folder "pellam-update-XXXXXX" (owner-only) in `parent`. Throws core::OSError.
std::string make_update_folder(const std::string& parent);

// Removes beside the Linux installation what a swap could not remove (its folders named
// "pellam-update-" ... LEFTOVER_SUFFIX), logging "removed <path>, which an earlier update could not
// remove" or "could not remove <path>, which an earlier update left behind: <error>" for each; and
// each unpacking folder whose mark no live process holds, then its mark, logging "removed <path>,
// which an update stopped while unpacking left behind" (or "could not remove <path>, which an
// update stopped while unpacking left behind: <error>"). A folder whose mark is held, or that has
// none, stays. Where the mark cannot be locked at all, its folder stays until the mark is
// UNPACKING_UNLOCKED_STALE old, and "cannot tell whether an update is still unpacking into <path>
// (<error>) — leaving it" is logged. True when a mark was found that no live process is known to
// hold: the last apply never reached its swap, and its record should go. Nothing elsewhere, or when
// the installation cannot be found. Never throws.
bool remove_update_leftovers(const Host& host = {});

// Whether the bundle `app` passes codesign's strict deep verification. Throws when codesign
// cannot be started.
bool is_signed(const std::string& app, platform::process::ProcessRunner& runner);

// The path with every character PowerShell reads as a single quote doubled, for a '...' literal.
std::string powershell_literal(const std::string& path);

// The Authenticode status record of `path` as PowerShell reports it ({Status, Subject, Ekus});
// nullopt when it cannot be read (PowerShell missing, failing, 30 s passed, output not JSON).
std::optional<nlohmann::json> win_signature(const std::string& path, platform::process::ProcessRunner& runner);

// True only for a record whose Status is "Valid" and whose Ekus (a list, or one text) hold `eku`;
// false when `eku` is none or the record is none or empty.
bool sig_is_mestrove(const std::optional<nlohmann::json>& sig, const std::optional<std::string>& eku);

// False while pinning is unset; else sig_is_mestrove of the file's record.
bool is_mestrove_signed_win(const std::string& path, const Host& host);

}  // namespace core::updater
