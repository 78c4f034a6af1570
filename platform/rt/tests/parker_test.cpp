#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quenda/rt/parker.hpp"
#include "quenda/rt/realtime.hpp"

namespace quenda::rt {
namespace {

using namespace std::chrono_literals;

// A time-out no test run will ever reach: a park that returns while such a
// wait is pending can only have been ended by a token.
constexpr auto kForever = std::chrono::hours(24);

TEST(Parker, UnparkBeforeParkIsRememberedAsOneToken) {
  Parker p;
  p.unpark();
  p.unpark();  // still one token
  EXPECT_TRUE(p.park_timeout(kForever));
  // The token is used up: the next timed park runs out without one.
  EXPECT_FALSE(p.park_timeout(1ms));
}

TEST(Parker, TimedParkWithoutTokenReturnsFalse) {
  Parker p;
  EXPECT_FALSE(p.park_timeout(1ms));
  EXPECT_FALSE(p.park_timeout(0ns));
  EXPECT_FALSE(p.park_timeout(-5ms));
}

TEST(Parker, UnparkEndsALongTimedParkByItsToken) {
  Parker p;
  std::atomic<bool> entered{false};
  bool by_token = false;
  std::thread owner([&] {
    entered.store(true);
    by_token = p.park_timeout(kForever);
  });
  while (!entered.load()) std::this_thread::yield();
  // Whether the owner is already asleep or not yet, the token ends its wait.
  p.unpark();
  owner.join();
  EXPECT_TRUE(by_token);
}

TEST(Parker, UntimedParkReturnsAfterUnparkAndSeesPriorWrites) {
  Parker p;
  int payload = 0;  // plain memory, published by the unpark
  std::thread owner([&] {
    p.park();
    EXPECT_EQ(payload, 42);
  });
  payload = 42;
  p.unpark();
  owner.join();
}

TEST(Parker, ManyHandoffsNeverLoseAWakeUp) {
  // Ping-pong between two parkers: a lost wake-up would hang the test.
  Parker a, b;
  constexpr int kRounds = 5000;
  std::atomic<int> turn{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) b.park();
      turn.store(2 * i + 2, std::memory_order_release);
      a.unpark();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    b.unpark();
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) a.park();
  }
  other.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(Realtime, SchedulingRequestIsGrantedOrRefusedCleanly) {
  std::thread t([] {
    const bool granted = join_audio_scheduling(480, 48000);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    if (granted) {
      EXPECT_EQ(policy, SCHED_FIFO);
      EXPECT_EQ(param.sched_priority, kAudioThreadPriority);
    } else {
      EXPECT_EQ(policy, SCHED_OTHER);  // a refusal leaves the thread as it was
    }
  });
  t.join();
}

TEST(Realtime, ThreadNameIsSetAndCut) {
  std::thread t([] {
    set_current_thread_name("denoiser");
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "denoiser");
    set_current_thread_name("a-very-long-thread-name");
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "a-very-long-thr");
  });
  t.join();
}

}  // namespace
}  // namespace quenda::rt
