#include "quenda/desktop/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "quenda/common/panic.hpp"

namespace quenda::desktop {

// Shared with the workers, so that it outlives a pool destroyed by one of
// its own tasks.
struct WorkerPool::State {
  explicit State(std::size_t max) : max_workers(max) {}

  const std::size_t max_workers;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t workers = 0;  // started and not ended
  std::size_t idle = 0;     // of those, waiting for a task
  bool closing = false;     // the pool is gone: end once the queue is empty

  static void run_worker(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      ++state->idle;
      state->wake.wait(lock, [&] { return !state->tasks.empty() || state->closing; });
      --state->idle;
      if (state->tasks.empty()) {
        --state->workers;
        return;
      }
      std::function<void()> task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      run_thread_body("worker", task);
      task = nullptr;  // what it holds is released outside the lock
      lock.lock();
    }
  }
};

Result<void> WorkerPool::start_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "worker");
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return Error("cannot start a worker thread: " + e.code().message());
  }
  return {};
}

WorkerPool::WorkerPool(std::size_t max_workers, StartThread start)
    : state_(std::make_shared<State>(max_workers == 0 ? 1 : max_workers)), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

Result<void> WorkerPool::submit(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    // Every idle worker already has a queued task to take: this one needs
    // another, while the bound allows.
    start = state_->idle <= state_->tasks.size() && state_->workers < state_->max_workers;
    if (start) ++state_->workers;
  }
  if (start) {
    auto started = start_([state = state_] { State::run_worker(state); });
    if (!started) {
      std::lock_guard lock(state_->mutex);
      // The workers there will get to it; with none, nothing would.
      if (--state_->workers == 0) return started.error();
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return {};
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

}  // namespace quenda::desktop
