// Real drives for tests: ext4 images loop-mounted under /media inside a private mount namespace,
// so nothing a test mounts is ever seen outside its own process and everything vanishes with it.
//
// A test that needs mounts starts with
//   if (!testutil::in_mount_namespace()) return testutil::rerun_in_mount_namespace();
// which runs that one test again in a fresh namespace (through `unshare --mount`) and reports its
// outcome here; the second run finds itself inside and goes on. Where mounting is not allowed
// (no root, no loop devices) the test is skipped with a message saying so.
#pragma once

#include <string>

namespace testutil {

// True in the re-run inside a private mount namespace.
bool in_mount_namespace();

// Runs the current test inside a private mount namespace and turns its result into this test's
// (failure with its output, or a skip when mounting is not possible).
void rerun_in_mount_namespace();

// Inside the namespace only: an empty tmpfs over /media (once per process), so mount points can be
// made there without touching the machine's /media. False when it cannot be mounted.
bool private_media();

// Inside a private mount namespace: a fresh ext4 file system of `megabytes` on a loop device,
// mounted at /media/<label>; the image file lives in a temporary folder on the machine's own
// disk. Unmounted and removed again at the end of its scope. Knows nothing of GoogleTest, so
// benchmarks use it too.
class LoopDrive {
 public:
  LoopDrive(const std::string& label, int megabytes);
  ~LoopDrive();
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& path() const { return path_; }
  // Why there is no drive; `refused()` when this machine does not allow the mount at all (no
  // root, no loop devices) rather than a step failing.
  const std::string& error() const { return error_; }
  bool refused() const { return refused_; }

 private:
  std::string image_dir_;
  std::string path_;
  std::string error_;
  bool refused_ = false;
  bool mounted_ = false;
};

// The same for tests, inside the namespace only: on failure the current test is skipped (mounting
// not allowed) or fails, with the reason; check `ok()`.
class MountedDrive {
 public:
  explicit MountedDrive(const std::string& label, int megabytes = 16);
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  bool ok() const { return drive_.ok(); }
  const std::string& path() const { return drive_.path(); }

 private:
  void report();
  LoopDrive drive_;
};

// For a program of its own (a benchmark): moves this process into a private mount namespace, so
// what it mounts is seen nowhere else and goes with it. Call before any thread starts. "" on
// success, else the reason.
std::string enter_private_mount_namespace();

// Inside the namespace only: `source` bound again at /media/<label>, read-only when `read_only`.
// Returns the new mount point, or "" (after adding a failure) when it cannot be made.
std::string bind_mount(const std::string& source, const std::string& label, bool read_only);

// Inside the namespace only: a tmpfs of `kilobytes` mounted at /media/<label>, a disk small enough
// to fill. Returns the mount point, or "" (after adding a failure) when it cannot be made.
std::string small_tmpfs(const std::string& label, int kilobytes);

// Takes every free block of the file system that holds the folder `dir` with the file
// `dir`/filler, so a write that needs one more block fails (one that fits in a block a file
// already has still goes through). Returns the filler's path, or "" after adding a failure.
std::string fill_up(const std::string& dir);

}  // namespace testutil
