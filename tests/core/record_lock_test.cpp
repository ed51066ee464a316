// The lock between processes that every change of a record file holds: one process at a time,
// freed by the kernel when its holder dies, its file never reached through a link or waited on.
#include "core/record_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "support/other_instance.h"
#include "support/test_util.h"

namespace core::record_lock {
namespace {

using namespace std::chrono_literals;

TEST(RecordLock, OneProcessAtATimeAndFreedWhenItsHolderIsKilled) {
  testutil::TempDir dir;
  const std::string record = dir / "upload_history.json";
  EXPECT_EQ(lock_path(record), record + ".lock");
  testutil::RecordLockHolder holder(record);
  EXPECT_EQ(testutil::file_mode(lock_path(record)), 0600u);
  auto taken = std::async(std::launch::async, [&] { return hold(record).valid(); });
  EXPECT_EQ(taken.wait_for(300ms), std::future_status::timeout) << "taken while another process held it";
  holder.release("[]");  // killed with the lock held
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready) << "still held after its holder was killed";
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(testutil::read_file(record), "[]");
  EXPECT_TRUE(fsutil::lock_file(lock_path(record)).valid());  // the lock file stays, and locks again
}

// A link at the lock file's name is never followed (a hard link is only locked, never written or
// given another mode), and a FIFO there is not waited on: the lock is refused instead.
TEST(RecordLock, TheLockFileIsNeverReachedThroughALinkOrWaitedOn) {
  testutil::TempDir dir;
  const std::string at = dir / "r.json.lock";
  testutil::expect_untouched_through_links(at, [&] {
    try {
      fsutil::lock_file(at);
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ELOOP) << e.what();
    }
  });
  ::unlink(at.c_str());
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  try {
    fsutil::lock_file(at);
    ADD_FAILURE() << "a FIFO taken for a lock file";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EINVAL) << e.what();
  }
}

}  // namespace
}  // namespace core::record_lock
