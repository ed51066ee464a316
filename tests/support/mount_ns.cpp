/*
 * Gives tests and benchmarks file systems of their own under /media in a private mount namespace.
 * A test gets there by being run again through unshare, a benchmark by moving its own process.
 * Each helper that mounts something first calls private_media(), then makes its mount point on
 * that tmpfs. LoopDrive only records what went wrong, and MountedDrive turns that record into a
 * skip or a failure.
 */
#include "support/mount_ns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_util.h"

namespace testutil {
namespace {

constexpr const char* kInsideVar = "KORRIN_TEST_MOUNT_NS";
constexpr const char* kNoMount = "korrin-test: mounting not allowed here: ";

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korrin-drive-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

bool in_mount_namespace() {
  const char* v = std::getenv(kInsideVar);
  return v && std::string(v) == "1";
}

void rerun_in_mount_namespace() {
  const RunResult r = rerun_current_test({"unshare", "--mount", "--propagation", "private"}, kInsideVar);
  const std::string out = r.out + r.err;
  // A skip needs both signs: unshare complained and no test banner appeared, so the test never
  // started. A test that ran and failed inside is still reported as a failure, even when its
  // output mentions unshare.
  if (r.status != 0 && out.find("unshare:") != std::string::npos && out.find("[ RUN") == std::string::npos)
    GTEST_SKIP() << kNoMount << "cannot make a private mount namespace (" << out << ")";
  report_rerun(r, "inside the private mount namespace");
}

bool private_media() {
  // Only success is remembered: a second tmpfs would hide the mount points made on the first,
  // while a failed attempt is tried again on the next call.
  static bool done = false;
  if (done) return true;
  ::mkdir("/media", 0755);
  if (::mount("korrin-test-media", "/media", "tmpfs", 0, "mode=0755") != 0) return false;
  done = true;
  return true;
}

LoopDrive::LoopDrive(const std::string& label, int megabytes) {
  if (!private_media()) {
    refused_ = true;
    error_ = std::string("cannot put a tmpfs over /media: ") + std::strerror(errno);
    return;
  }
  image_dir_ = make_temp_dir();
  if (image_dir_.empty()) {
    error_ = "cannot make a folder for the image";
    return;
  }
  const std::string image = image_dir_ + "/drive.img";
  const RunResult t = run({"truncate", "-s", std::to_string(megabytes) + "M", image});
  if (t.status != 0) {
    error_ = "truncate: " + t.err;
    return;
  }
  const RunResult mk = run({"mkfs.ext4", "-q", "-F", image});
  if (mk.status != 0) {
    error_ = "mkfs.ext4: " + mk.out + mk.err;
    return;
  }
  path_ = "/media/" + label;
  // The destructor unmounts but leaves the mount point, so a later drive with the same label finds
  // the folder there.
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "mkdir " + path_ + ": " + std::strerror(errno);
    return;
  }
  const RunResult m = run({"mount", "-o", "loop", image, path_});
  if (m.status != 0) {
    refused_ = true;
    error_ = "mount -o loop failed: " + m.err;
    return;
  }
  mounted_ = true;
}

LoopDrive::~LoopDrive() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!image_dir_.empty()) {
    ::unlink((image_dir_ + "/drive.img").c_str());
    ::rmdir(image_dir_.c_str());
  }
}

MountedDrive::MountedDrive(const std::string& label, int megabytes) : drive_(label, megabytes) { report(); }

// GTEST_SKIP returns from the function it stands in, in a form a constructor does not allow, hence
// this void function. The return ends only report(); the test goes on until it checks ok().
void MountedDrive::report() {
  if (drive_.refused()) GTEST_SKIP() << kNoMount << drive_.error();
  if (!drive_.ok()) ADD_FAILURE() << drive_.error();
}

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The new namespace starts with the propagation of the old one; where / is shared, mounts made
  // here would still appear outside without this step.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  return {};
}

std::string small_tmpfs(const std::string& label, int kilobytes) {
  if (!private_media()) {
    ADD_FAILURE() << "cannot put a tmpfs over /media: " << std::strerror(errno);
    return {};
  }
  const std::string target = "/media/" + label;
  ::mkdir(target.c_str(), 0755);
  const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
  if (::mount("korrin-test-small", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "mount tmpfs " << options << ": " << std::strerror(errno);
    return {};
  }
  return target;
}

std::string fill_up(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return {};
  }
  const std::string block(4096, 'f');
  ssize_t n;
  // A short write counts as progress; the loop goes on until a write fails, which on a full disk
  // is ENOSPC.
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const int err = errno;
  ::close(fd);
  if (n < 0 && err != ENOSPC) {
    ADD_FAILURE() << "filling " << dir << ": " << std::strerror(err);
    return {};
  }
  return path;
}

std::string bind_mount(const std::string& source, const std::string& label, bool read_only) {
  if (!private_media()) {
    ADD_FAILURE() << "cannot put a tmpfs over /media: " << std::strerror(errno);
    return {};
  }
  const std::string target = "/media/" + label;
  ::mkdir(target.c_str(), 0755);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "bind mount: " << std::strerror(errno);
    return {};
  }
  // A bind mount ignores MS_RDONLY when it is first made, so read-only takes a second call that
  // remounts it.
  if (read_only &&
      ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << "read-only remount: " << std::strerror(errno);
    return {};
  }
  return target;
}

}  // namespace testutil
