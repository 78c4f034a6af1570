// Helpers shared by the engine's tests.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "denoiser/denoise_loop.hpp"

// 1 when built with ThreadSanitizer (GCC and Clang spell it differently).
#if defined(__SANITIZE_THREAD__)
#define QUENDA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENDA_UNDER_TSAN 1
#endif
#endif
#ifndef QUENDA_UNDER_TSAN
#define QUENDA_UNDER_TSAN 0
#endif

namespace quenda::engine::testing_support {

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process sits in a futex wait (a park).
inline bool blocked_in_futex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  f >> number;
  return f && number == SYS_futex;
}

// Polls `condition` until it holds; false if it still does not after a
// generous bound. The bound only keeps a broken build from hanging the suite;
// no test relies on how fast anything happens.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A stand-in for the denoiser: calls `fn` on each hop.
class FakeProcessor : public HopProcessor {
 public:
  using Fn = std::function<void(std::span<const float>, std::span<float>)>;
  FakeProcessor(std::size_t hop, double rate, Fn fn) : hop_(hop), rate_(rate), fn_(std::move(fn)) {}
  double sample_rate() const override { return rate_; }
  std::size_t hop_size() const override { return hop_; }
  void process(std::span<const float> input, std::span<float> output) override { fn_(input, output); }

 private:
  std::size_t hop_;
  double rate_;
  Fn fn_;
};

// A processor that copies its input, scaled by `gain`.
inline FakeProcessor::Fn scale_by(float gain) {
  return [gain](std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * gain;
  };
}

}  // namespace quenda::engine::testing_support
