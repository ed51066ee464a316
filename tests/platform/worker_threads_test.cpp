#include "platform/toolkit/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

namespace platform::toolkit {
namespace {

using namespace std::chrono_literals;

// The process's virtual size in kB, from /proc/self/status.
long virtual_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

TEST(WorkerThreads, DestructionWaitsForEveryThreadIncludingOnesStartedMeanwhile) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> finished{0};
  {
    WorkerThreads threads;
    for (int i = 0; i < 8; ++i)
      threads.start([&] {
        released.wait();
        std::this_thread::sleep_for(20ms);  // still busy when its owner starts to go
        ++finished;
      });
    // One that starts another on its way out.
    threads.start([&] {
      released.wait();
      threads.start([&] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      });
      ++finished;
    });
    EXPECT_EQ(threads.running(), 9u);
    go.set_value();
  }
  EXPECT_EQ(finished, 10);
}

// A finished thread keeps its stack until it is joined; starting new ones joins the finished, so
// a long run of short calls does not pile stacks up.
TEST(WorkerThreads, FinishedThreadsDoNotPileUp) {
  WorkerThreads threads;
  const long before = virtual_kb();
  for (int i = 0; i < 2000; ++i) {
    std::promise<void> done;
    threads.start([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // 2000 unjoined stacks would be gigabytes of address space.
  EXPECT_LT(virtual_kb() - before, 512 * 1024);
  // The last few may still be on their way out after signalling; none stays running.
  for (int i = 0; i < 1000 && threads.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads.running(), 0u);
}

// The page's calls are bounded, and its waits apart from them; other work (window events) is not
// counted against either.
TEST(WorkerThreads, BoundedWorkStopsAtItsLimitAndResumesAsItFinishes) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  WorkerThreads threads;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(threads.start_bounded([&] { released.wait(); }, 3));
  EXPECT_FALSE(threads.start_bounded([] { ADD_FAILURE() << "ran beyond the limit"; }, 3));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(threads.start_bounded([&] { released.wait(); }, 2, 1));
  EXPECT_FALSE(threads.start_bounded([] { ADD_FAILURE() << "ran beyond the second group's limit"; }, 2, 1));
  threads.start([&] { released.wait(); });
  EXPECT_EQ(threads.running(), 6u);
  go.set_value();
  for (int i = 0; i < 1000 && threads.running() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(threads.running(), 0u);
  EXPECT_TRUE(threads.start_bounded([] {}, 3));
  EXPECT_TRUE(threads.start_bounded([] {}, 2, 1));
}

}  // namespace
}  // namespace platform::toolkit
