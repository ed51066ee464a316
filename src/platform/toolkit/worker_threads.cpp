#include "platform/toolkit/worker_threads.h"

#include <system_error>

namespace platform::toolkit {

WorkerThreads::~WorkerThreads() {
  // A thread marks its own node done under the lock, and spliced nodes stay where they are. A
  // thread may start another while we wait, so take batches until none is left.
  for (;;) {
    std::list<Worker> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty()) return;
      batch.splice(batch.end(), workers_);
    }
    for (auto& w : batch) w.thread.join();
  }
}

void WorkerThreads::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  launch(std::move(fn), std::nullopt);
}

bool WorkerThreads::start_bounded(std::function<void()> fn, std::size_t limit, std::size_t group) {
  std::lock_guard<std::mutex> lock(mu_);
  if (bounded_running_[group] >= limit) return false;
  launch(std::move(fn), group);
  return true;
}

void WorkerThreads::launch(std::function<void()> fn, std::optional<std::size_t> group) {
  join_finished();
  auto it = workers_.emplace(workers_.end());
  it->group = group;
  try {
    // The new thread takes the lock to mark itself done, so it cannot finish before `it` is set.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> done_lock(mu_);
      it->done = true;
      --running_;
      if (it->group) --bounded_running_[*it->group];
    });
  } catch (const std::system_error&) {
    workers_.erase(it);
    throw;
  }
  ++running_;
  if (group) ++bounded_running_[*group];
}

std::size_t WorkerThreads::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void WorkerThreads::join_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Done was its last step under the lock; what is left is the thread's own exit.
    it->thread.join();
    it = workers_.erase(it);
  }
}

}  // namespace platform::toolkit
