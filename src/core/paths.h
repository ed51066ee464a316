// Where the per-user files live, where the diagnostic log lives, and where the program's packaged
// files lie, and whether the data folder is ours alone. Nothing is cached: every call works its
// answer out afresh. Only data_file() creates anything (the data folder itself).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core::paths {

inline constexpr const char* DIR_NAME = ".korrin";

// The current user's home folder (HOME, else the password database, else "/").
std::string home_dir();

// ~/.korrin. Touches nothing on disk.
std::string data_dir();

// data_dir()/`name`, for a file about to be written there: the data folder is made first (mode
// 0700) unless it exists; its parents are not (a missing home folder is an error, not something
// to make). Throws core::OSError.
std::string data_file(const std::string& name);

// Refuses a data folder that is not this user's alone: one that exists but is no folder, is owned
// by another user, or that its group or others may write in (they could plant links and hard links
// there, or swap a file in after we checked it); or one below a folder that another user owns or
// may write in (they could swap the data folder itself for one of theirs after the check, or take
// its name while it does not exist yet). A link at its name is followed and its target judged the
// same way, the folders on the way to it too (fsutil::folder_and_way_not_ours_reason); a link to
// nothing, to a link or to no folder is refused. Run once before anything in the data folder is
// read, listed or written: once it passes, only this user and root can make the data folder's path
// name another folder, so every later use by path reaches the folder judged here. Returns when the
// folder is ours or does not exist yet (its first writer makes it 0700). Throws core::OSError
// (EPERM) naming the folder at fault, its owner and, for an open folder, its mode; core::OSError
// when a folder cannot be examined.
void check_data_dir();

// The diagnostic log file. On Windows %LOCALAPPDATA%\Korrin\startup.log (the home folder when
// LOCALAPPDATA is unset or empty); elsewhere data_dir()/startup.log. Touches nothing on disk.
std::string diag_log_path();

// Records the program path (argument zero), once early in main; returns the one recorded before
// (tests put it back).
std::string set_program_path(const std::string& argv0);

// The program path made absolute and resolved. A bare name is looked up on PATH as the shell
// did, never against the current folder. Empty when it cannot be resolved.
std::string resolved_program_path();

// The running executable (/proc/self/exe), resolved. Empty when unknown.
std::string executable_path();

// The folders that hold packaged files, in probe order: the packager's bundle folder (none in
// this packaging), the folder of the program path, the folder of the running executable. Not
// de-duplicated. Folders that cannot be found are left out.
std::vector<std::string> packaged_dirs();

// The one lookup of a packaged file beside the program: `rel` (a relative path with forward
// slashes) joined with each of packaged_dirs(), in probe order.
std::vector<std::string> packaged_candidates(const std::string& rel);

// The first of packaged_candidates(rel) that exists; nullopt when none does.
std::optional<std::string> find_packaged(const std::string& rel);

}  // namespace core::paths
