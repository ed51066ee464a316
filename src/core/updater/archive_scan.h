// The one reading of a Linux update archive. The archive comes from the channel or from the user's
// hand, and whatever its members say would be written beside the installation, so one reader
// (libarchive) decides both what is checked and what is written: check_archive reads every header
// from the update file's descriptor and writes nothing; unpack_checked reads the same descriptor
// again and writes exactly the members that were checked, each header compared with its record
// first, below one folder by descriptors, never through a link, owners and set-id bits not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
#include "core/fsutil.h"
#include "core/updater/log.h"

namespace core::updater {

// An archive unpacks to at most MAX_UNPACK_RATIO times its own size and at most MAX_UNPACKED_BYTES
// (the sum of its members' sizes), in at most MAX_MEMBERS members; every folder the unpacking
// makes counts as a member, whether a member names it or not.
inline constexpr std::uint64_t MAX_UNPACK_RATIO = 20;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 4294967296;  // 4 GiB
inline constexpr std::size_t MAX_MEMBERS = 100000;
// Resolving every link of an archive takes at most this many steps (path components) per member.
inline constexpr std::size_t LINK_STEPS_PER_MEMBER = 32;
// Links followed inside one another at most this deep, as the kernel does.
inline constexpr int MAX_LINK_DEPTH = 40;
// The longest member name or link target, in bytes (the kernel's longest path less its NUL).
inline constexpr std::size_t MAX_NAME_BYTES = 4095;
// The most components a member name may have; no installation nests deeper.
inline constexpr std::size_t MAX_NAME_DEPTH = 128;
// The names and link targets of all members together, in bytes: what the check holds in memory.
inline constexpr std::uint64_t MAX_ALL_NAME_BYTES = 33554432;  // 32 MiB

struct ArchiveLimits {
  std::uint64_t max_unpacked = MAX_UNPACKED_BYTES;
  std::size_t max_members = MAX_MEMBERS;
  // The limits for an update file of `artifact_bytes`.
  static ArchiveLimits for_artifact(std::uint64_t artifact_bytes);
};

// One member as it was checked: the fields that decide what is written where.
struct ArchiveMember {
  std::string name;      // as the archive spells it
  unsigned type = 0;     // AE_IFREG, AE_IFDIR or AE_IFLNK
  std::int64_t size = 0;
  unsigned perm = 0;     // permission bits, never set-id
  std::string symlink;   // a symbolic link's target
  std::string hardlink;  // for a hard link: the earlier file member it shares
  bool operator==(const ArchiveMember&) const = default;
};

struct CheckedArchive {
  std::vector<ArchiveMember> members;  // in archive order
  std::uint64_t unpacked_bytes = 0;    // the sum of the members' sizes
  std::string sha256;                  // of the whole file as the check read it, lower-case hex
};

// The update file at `path` opened for reading, no link followed at its name. Throws UpdateError
// "<file name> cannot be read as a .tar.gz archive: <reason>" (also for anything but a regular
// file).
fsutil::Fd open_archive(const std::string& path);

// Reads the gzip-compressed tar archive on `fd` (from its start; every header, and the data only
// as far as its place in the file) and returns the members when each stays inside the tree it
// unpacks to, with the SHA-256 of every byte of the file as read; nothing is written. The work
// and memory grow with the members' names, each folder of a name held once. `file_name` names the
// archive in errors. Throws UpdateError:
//   "<file name> is not a safe update archive: member '<name>' <why>" for the first member that has
//     an absolute path, a '..' component, an empty or over-long name, a name more than
//     MAX_NAME_DEPTH levels deep, lies under a symbolic link member or another member that is no
//     folder, clashes with another member, is a link with an empty target, a link (symbolic or
//     hard) leading out of the top folder it lies in, a symbolic link that takes more than
//     MAX_LINK_DEPTH links to resolve (a loop among them), a hard link to no file before it, a
//     device, fifo or socket or another kind that is no file, folder or link, carries set-id bits,
//     or has a sparse map reaching past its size;
//   "<file name> is not a safe update archive: its links take more than <n> steps to resolve";
//   "<file name> unpacks to at least <n> bytes — refusing it (an update may unpack at most <limit>)";
//   "<file name> holds more than <limit> members — refusing it" (the folders it implies counted);
//   "<file name> holds more than <n> bytes of member names and link targets — refusing it";
//   "<file name> cannot be read as a .tar.gz archive: <reason>" for input libarchive cannot read
//     to its end, or that is not gzip-compressed.
// Once `stop` (when given) is set, the reading gives up at its next block of the file with
// stopped_error. Any thread.
CheckedArchive check_archive(int fd, const std::string& file_name, const ArchiveLimits& limits,
                             const CancelFlag* stop = nullptr);

// Unpacks `checked`, the result of check_archive on the same `fd`, into the existing empty folder
// `folder` (a resolved path): the archive is read again from its start, and a header that differs
// from its record, a member more or fewer, or a file whose bytes as read now (the rest after the
// archive included) have another SHA-256 than `checked.sha256` stops it with UpdateError "<file
// name> changed while it was being unpacked — refusing it". Files keep their permission bits less
// the file-creation mask, folders get theirs once everything is in, and always their owner's
// read, write and search (or the next update could not remove them); owners are the caller's.
// Throws that, the refusals and read errors of check_archive, stopped_error once `stop` is set, and
// core::OSError when something cannot be written. On failure the folder holds what was written so
// far: the caller removes it. Any thread; never changes the working folder or the file-creation
// mask.
void unpack_checked(int fd, const std::string& file_name, const CheckedArchive& checked, const std::string& folder,
                    const CancelFlag* stop = nullptr);

// What a reading or an apply that was asked to stop throws: UpdateError "<file name> was not
// installed: the update was stopped".
UpdateError stopped_error(const std::string& file_name);

}  // namespace core::updater
