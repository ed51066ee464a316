// The member scan of a Linux update archive, run before tar unpacks it: the archive comes from
// the channel or from the user's hand, and tar would write whatever its members say beside the
// installation. Reads every member header with libarchive; nothing is written.
#pragma once

#include <string>

namespace core::updater {

// Returns when every member of the gzip-compressed tar archive `archive` stays inside the tree it
// unpacks to. Throws UpdateError "<file name> is not a safe update archive: member '<name>' <why>"
// for the first member that has an absolute path, a ".." component, lies under a symbolic link
// member, is a link (symbolic or hard) leading out of the tree, is a device, fifo or socket, or
// carries set-user-id or set-group-id bits; and "<file name> cannot be read as a .tar.gz archive:
// <reason>" for a file libarchive cannot read to its end. Any thread.
void check_archive_members(const std::string& archive);

}  // namespace core::updater
