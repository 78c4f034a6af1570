#include "quenda/rt/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace quenda::rt {
namespace {

// Sleeps while *word == expected, at most `timeout` (null: no limit). Returns
// on wake-up, time-out, signal or when the word already differs.
void futex_wait(std::atomic<std::int32_t>* word, std::int32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
          0);
}

void futex_wake_one(std::atomic<std::int32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec to_timespec(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() <= 0) return timespec{0, 0};
  const auto secs = duration_cast<seconds>(d);
  timespec ts{};
  constexpr auto max_secs = std::numeric_limits<decltype(ts.tv_sec)>::max();
  ts.tv_sec = secs.count() > max_secs ? max_secs : static_cast<decltype(ts.tv_sec)>(secs.count());
  ts.tv_nsec = static_cast<long>((d - secs).count());
  return ts;
}

}  // namespace

// The state word is the futex word. The owner moves it Empty -> Parked (or
// Notified -> Empty, consuming a token) with one decrement; unpark sets
// Notified and only issues the wake system call when it replaced Parked.
// Acquire on the owner's side and release on unpark's make whatever the
// unparking thread wrote before the unpark visible after the park returns.

void Parker::park() noexcept {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    futex_wait(&state_, kParked, nullptr);
    std::int32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return;
    // Spurious wake-up (signal, stale wake): still Parked, sleep again.
  }
}

bool Parker::park_timeout(std::chrono::nanoseconds timeout) noexcept {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return true;
  const timespec ts = to_timespec(timeout);
  futex_wait(&state_, kParked, &ts);
  // Whether woken, timed out or interrupted, leave the parked state; a token
  // that arrived in the meantime is consumed here rather than carried over.
  return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
}

void Parker::unpark() noexcept {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(&state_);
}

}  // namespace quenda::rt
