// The worker threads behind App::spawn: a flood waits for a few threads
// instead of starting one each, tasks run in order, and a thread that cannot
// start is an error of the call, never the end of the process.
#include "quenda/desktop/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/testing/threads.hpp"

namespace quenda::desktop {
namespace {

using namespace std::chrono_literals;

// Polls `condition`; false if it still does not hold after a bound that only
// keeps a broken build from hanging the suite.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t workers_running() { return quenda::testing::threads_named("worker").size(); }

// Tasks wait here until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(WorkerPool, AFloodWaitsForAFewThreadsAndEveryTaskRuns) {
  constexpr int kTasks = 300;
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  ASSERT_TRUE(eventually([] { return workers_running() == 0; })) << "workers of another pool";
  {
    WorkerPool pool;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.submit([&] {
                        ++started;
                        gate.wait();
                        ++finished;
                      })
                      .ok());
    }
    // Every worker holds a task at the gate; the rest of the flood is queued.
    ASSERT_TRUE(eventually([&] { return started == static_cast<int>(kWorkerThreads); }));
    EXPECT_EQ(pool.workers(), kWorkerThreads);
    EXPECT_EQ(workers_running(), kWorkerThreads);
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished == kTasks; }));
    EXPECT_EQ(started, kTasks);
    EXPECT_EQ(pool.workers(), kWorkerThreads) << "the workers stay for the next tasks";
  }
  // Gone with the pool.
  EXPECT_TRUE(eventually([] { return workers_running() == 0; }));
}

TEST(WorkerPool, TasksStartInTheOrderTheyCame) {
  WorkerPool pool(1);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
                      std::lock_guard lock(mutex);
                      order.push_back(i);
                    })
                    .ok());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A system that refuses threads: after `allowed` starts, every start fails.
WorkerPool::StartThread starter_allowing(int allowed) {
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void()> body) -> Result<void> {
    if (left->fetch_sub(1) <= 0)
      return Error("cannot start a worker thread: Resource temporarily unavailable");
    return WorkerPool::start_thread(std::move(body));
  };
}

TEST(WorkerPool, NoThreadToStartIsAnErrorOfTheCallAndTheTaskIsDropped) {
  WorkerPool pool(4, starter_allowing(0));
  auto held = std::make_shared<int>(0);
  bool ran = false;
  const auto submitted = pool.submit([held, &ran] { ran = true; });
  ASSERT_FALSE(submitted.ok());
  EXPECT_NE(submitted.error().message().find("Resource temporarily unavailable"), std::string::npos);
  EXPECT_EQ(held.use_count(), 1) << "the task and what it holds are released at once";
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_FALSE(ran);
}

TEST(WorkerPool, WithOneWorkerRunningARefusedStartQueuesTheTask) {
  WorkerPool pool(4, starter_allowing(1));
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
                    gate.wait();
                    ++done;
                  })
                  .ok());
  ASSERT_TRUE(eventually([&] { return pool.workers() == 1; }));
  EXPECT_TRUE(pool.submit([&] { ++done; }).ok()) << "the running worker takes it";
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, APanicEndsItsTaskOnly) {
  WorkerPool pool(1);
  std::atomic<bool> next_ran{false};
  ASSERT_TRUE(pool.submit([] { panic("a broken task"); }).ok());
  ASSERT_TRUE(pool.submit([&] { next_ran = true; }).ok());
  EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
  EXPECT_EQ(pool.workers(), 1u);
}

// A task may hold the last handle on what owns the pool, and so destroy the
// pool on one of its own workers.
TEST(WorkerPool, DestroyedByItsOwnTask) {
  auto pool = std::make_shared<WorkerPool>(2);
  Gate gate;
  std::atomic<bool> released{false};
  ASSERT_TRUE(pool->submit([keep = pool, &gate, &released]() mutable {
                    gate.wait();
                    keep.reset();  // the last handle: the pool goes here
                    released = true;
                  })
                  .ok());
  pool.reset();
  gate.open();
  EXPECT_TRUE(eventually([&] { return released.load(); }));
  EXPECT_TRUE(eventually([] { return workers_running() == 0; }));
}

}  // namespace
}  // namespace quenda::desktop
