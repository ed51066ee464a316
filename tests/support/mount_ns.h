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

// Inside the namespace only: a fresh ext4 file system of `megabytes` mounted at /media/<label>
// (`options` are extra mount options such as "ro"). The image file lives in a temporary folder.
// On failure the current test is skipped with the reason; check `ok()`.
class MountedDrive {
 public:
  explicit MountedDrive(const std::string& label, int megabytes = 16);
  ~MountedDrive();
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  void setup(const std::string& label, int megabytes);
  std::string image_dir_;
  std::string path_;
  bool ok_ = false;
};

// Inside the namespace only: `source` bound again at /media/<label>, read-only when `read_only`.
// Returns the new mount point, or "" (after adding a failure) when it cannot be made.
std::string bind_mount(const std::string& source, const std::string& label, bool read_only);

}  // namespace testutil
