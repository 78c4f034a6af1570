// The worker threads behind App::spawn: a few threads, started as tasks come
// and kept, that run the tasks in the order they were handed in.
//
// A flood of tasks waits in the queue instead of starting a thread each: a
// burst of "microphones" calls must not pile up hundreds of threads (and, under
// a task limit, meet one that cannot start). A thread that cannot be started
// is an error of the call that needed it; the process goes on.
//
// Threading: submit() may be called from any thread. Destroying the pool may
// happen on one of its own workers (a task may hold the last handle on the
// runtime that owns it): it never joins; the workers finish what is queued
// and then end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "quenda/common/error.hpp"

namespace quenda::desktop {

// Enough for device enumeration on a slow sound server to overlap a little;
// everything else the pages ask of a worker is quicker still.
inline constexpr std::size_t kWorkerThreads = 4;

class WorkerPool {
 public:
  // Starts `body` on a new thread, detached; an error when the system refuses.
  using StartThread = std::function<Result<void>(std::function<void()> body)>;
  // Threads named "worker", started with std::thread.
  static Result<void> start_thread(std::function<void()> body);

  explicit WorkerPool(std::size_t max_workers = kWorkerThreads, StartThread start = start_thread);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, starting a worker when none is free and fewer than
  // `max_workers` run. An error, with the task dropped unrun, only when no
  // worker runs and none can be started. A Panic thrown by a task is
  // reported on stderr ("thread 'worker' panicked: ...") and ends that task
  // only.
  Result<void> submit(std::function<void()> task);

  // Workers started and not ended.
  std::size_t workers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  StartThread start_;
};

}  // namespace quenda::desktop
