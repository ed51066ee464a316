// One running instance per machine: the process that binds 127.0.0.1:47311 holds the lock for
// the rest of its life. The operating system frees the port however the holder ends.
#pragma once

namespace core::single_instance {

inline constexpr int LOCK_PORT = 47311;

// True when this process now holds the lock; false when the port could not be bound or listened
// on (taken as another instance running). Throws core::OSError only when no socket can be made.
// The socket is close-on-exec and never accepts. `port` exists for tests.
bool acquire(int port = LOCK_PORT);

}  // namespace core::single_instance
