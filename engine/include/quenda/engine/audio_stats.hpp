// Counters and the input peak of one running audio path.
//
// Shared (std::shared_ptr) by the capture callback, the denoiser thread, the
// render callback and the engine's stats slot, from which the level meter
// reads the peak. Every field is an atomic updated with lock-free
// read-modify-write operations, so all writers may be real-time threads.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace quenda::engine {

struct AudioStats {
  // Render requests that found the output ring empty.
  std::atomic<std::uint64_t> underruns{0};
  // Samples lost on a full input ring, hops lost on a full output ring and
  // catch-up drops on the render side, one each.
  std::atomic<std::uint64_t> overruns{0};
  // Longest single hop of denoising so far, in microseconds.
  std::atomic<std::uint64_t> max_process_us{0};
  // Output-ring fill at the start of the latest render request, in samples
  // (bit pattern of a 64-bit float).
  std::atomic<std::uint64_t> render_fill_bits{0};
  // Largest raw microphone magnitude since the meter last took it, at most 1
  // (bit pattern of a non-negative 32-bit float).
  std::atomic<std::uint32_t> peak_bits{0};

  // Raises `peak` to `v`. `v` must be a non-negative float, so the order of
  // the bit patterns is the order of the values and an integer maximum does.
  void raise_peak(float v) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t current = peak_bits.load(std::memory_order_relaxed);
    while (bits > current && !peak_bits.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
    }
  }
  float peak() const noexcept { return std::bit_cast<float>(peak_bits.load(std::memory_order_relaxed)); }
  // Returns the peak and resets it to 0 (the meter's read).
  float take_peak() noexcept {
    return std::bit_cast<float>(peak_bits.exchange(0, std::memory_order_relaxed));
  }

  void raise_max_process_us(std::uint64_t us) noexcept {
    std::uint64_t current = max_process_us.load(std::memory_order_relaxed);
    while (us > current && !max_process_us.compare_exchange_weak(current, us, std::memory_order_relaxed)) {
    }
  }

  void store_render_fill(double fill) noexcept {
    render_fill_bits.store(std::bit_cast<std::uint64_t>(fill), std::memory_order_relaxed);
  }
  double render_fill() const noexcept {
    return std::bit_cast<double>(render_fill_bits.load(std::memory_order_relaxed));
  }
};

}  // namespace quenda::engine
