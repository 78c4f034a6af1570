// Thread parking with an optional time-out.
//
// A `Parker` belongs to one thread, the only one that may call `park` or
// `park_timeout` on it; any thread may call `unpark`. An unpark given while the
// owner is not parked is remembered as a single token (several unparks still
// make one token), so a wake-up that races ahead of the park is never lost:
// the next park consumes the token and returns at once.
//
// `unpark` is cheap enough for an audio device callback: one atomic exchange,
// plus one FUTEX_WAKE system call only when the owner is actually parked. It
// never locks and never allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenda::rt {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Blocks until a token is available and consumes it. Owner thread only.
  void park() noexcept;

  // Blocks until a token is available or `timeout` has passed, whichever
  // comes first. Returns true when it consumed a token, false when the time
  // ran out (or the futex woke spuriously) without one. Owner thread only.
  bool park_timeout(std::chrono::nanoseconds timeout) noexcept;

  // Makes a token available and wakes the owner if it is parked. Any thread.
  void unpark() noexcept;

 private:
  // kEmpty: no token, owner running. kNotified: a token waits. kParked: the
  // owner sleeps (or is about to) on the futex word.
  static constexpr std::int32_t kParked = -1;
  static constexpr std::int32_t kEmpty = 0;
  static constexpr std::int32_t kNotified = 1;
  std::atomic<std::int32_t> state_{kEmpty};
};

}  // namespace quenda::rt
