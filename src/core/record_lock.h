// The lock that every read-change-write of a record file in the data folder holds between
// processes. Two running instances may share one home (a network home used from two machines, or
// two network namespaces, where the single-instance port of one never meets the other), and a
// rewrite made without it drops what the other instance wrote since it was read. Used by the
// upload history, the account-deletion flag, and the updater's replay marks and last-applied
// record.
//
// Each record keeps its own in-process lock for its threads; this one is taken inside it, the
// record file is read afresh under both, changed, replaced through a temporary file and a rename,
// and then both are released.
#pragma once

#include <string>

#include "core/fsutil.h"

namespace core::record_lock {

inline constexpr const char* SUFFIX = ".lock";

// "<record_path>.lock": the lock file beside a record file. It is never removed, so every instance
// always locks the same file.
std::string lock_path(const std::string& record_path);

// Holds the lock of the record file `record_path` until the returned descriptor closes (see
// fsutil::lock_file). When it cannot be had (the lock file cannot be opened, or the file system
// takes no lock: ENOLCK, EOPNOTSUPP, some FUSE file systems) the descriptor is empty and the
// record is changed under its in-process lock alone, since a record never fails its caller; the
// log says so once per process. Never throws except on memory exhaustion.
fsutil::Fd hold(const std::string& record_path);

}  // namespace core::record_lock
