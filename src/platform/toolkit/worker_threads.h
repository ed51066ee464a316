// The threads a toolkit starts on behalf of others: one per bridge call from a page, one per
// window event, the start function. Each is a joinable thread owned here, never detached, so
// nothing the toolkit started can outlive it unseen: finished threads are joined as new ones
// start, and the owner's destruction waits for the rest. Plain C++ so it is tested without a
// display (and under the sanitizers).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::toolkit {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Waits for every thread still running. The program never gets here: it ends with _exit when
  // its event loop returns, which cuts running threads off on purpose.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `fn` on a new thread; `fn` must not throw. Throws std::system_error when the system
  // refuses a thread. Any thread may call it.
  void start(std::function<void()> fn);

  // As start, for one of a bounded kind of work (a page's calls, a page's waits), the kind named by
  // `group`: false, and nothing started, when `limit` threads of that group have not finished yet.
  bool start_bounded(std::function<void()> fn, std::size_t limit, std::size_t group = 0);

  // The threads started and not yet finished. Any thread.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::optional<std::size_t> group;  // of bounded work
    bool done = false;
  };
  void launch(std::function<void()> fn, std::optional<std::size_t> group);  // with mu_ held
  void join_finished();                                 // with mu_ held

  mutable std::mutex mu_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
  std::map<std::size_t, std::size_t> bounded_running_;  // by group
};

}  // namespace platform::toolkit
