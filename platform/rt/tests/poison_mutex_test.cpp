// The poisoning mutex: a failure while held stops every later user with the
// lock's name; a failure outside the lock, or a lock taken and released while
// another failure unwinds, poisons nothing.
#include <gtest/gtest.h>

#include "quenda/common/panic.hpp"
#include "quenda/rt/poison_mutex.hpp"

namespace quenda::rt {
namespace {

TEST(PoisonMutex, AFailureWhileHeldStopsEveryLaterUserWithTheLockName) {
  PoisonMutex<int> counter("counter lock", 0);
  *counter.lock() = 1;  // sound before
  try {
    auto g = counter.lock();
    *g = 2;
    panic("boom");
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "boom");
  }
  for (int again = 0; again < 2; ++again) {
    try {
      (void)counter.lock();
      FAIL() << "a poisoned lock was handed out";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "counter lock");
    }
  }
}

TEST(PoisonMutex, OnlyAFailureWhileHeldPoisons) {
  PoisonMutex<int> counter("counter lock", 0);
  // Released before the failure.
  try {
    *counter.lock() = 1;
    panic("after release");
  } catch (const Panic&) {
  }
  // Taken and released normally by a destructor that runs while another
  // failure is already unwinding.
  struct IncrementsOnUnwind {
    PoisonMutex<int>& counter;
    ~IncrementsOnUnwind() { ++*counter.lock(); }
  };
  try {
    IncrementsOnUnwind c{counter};
    panic("unwinding");
  } catch (const Panic&) {
  }
  EXPECT_EQ(*counter.lock(), 2);
}

}  // namespace
}  // namespace quenda::rt
