// Lock-free single-producer single-consumer ring of float samples.
//
// Capacity 32768 samples; all of them are usable. Indices run over
// [0, 65536), twice the capacity, so that a full ring (fill = capacity) and an
// empty one (head = tail) are told apart without a spare slot. The slot of
// index i is i mod 32768.
//
// `SampleRing::create` returns the two ends. Exactly one thread may use the
// producer and exactly one (other) thread the consumer; both are move-only and
// keep the shared storage alive. Each end publishes its own index with a
// release store after touching the storage and reads the other's with an
// acquire load; it keeps a cached copy of the other index and reloads it only
// when the cache says full (producer) or empty (consumer), so the steady state
// touches the other side's cache line rarely.
//
// No operation locks or allocates; all are safe inside device callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quenda::engine {

namespace ring_detail {

inline constexpr std::uint32_t kCapacity = 32768;
inline constexpr std::uint32_t kIndexRange = 2 * kCapacity;

// Head and tail on their own 128-byte lines: adjacent-line prefetch pairs
// 64-byte lines, so 128 keeps the two sides from false sharing.
struct Shared {
  alignas(128) std::atomic<std::uint32_t> head{0};  // written by the consumer
  alignas(128) std::atomic<std::uint32_t> tail{0};  // written by the producer
  alignas(128) std::array<float, kCapacity> storage{};
};

constexpr std::uint32_t slot(std::uint32_t index) { return index < kCapacity ? index : index - kCapacity; }
constexpr std::uint32_t advance(std::uint32_t index, std::uint32_t n) {
  const std::uint32_t next = index + n;
  return next >= kIndexRange ? next - kIndexRange : next;
}
constexpr std::uint32_t fill(std::uint32_t head, std::uint32_t tail) {
  return tail >= head ? tail - head : tail + kIndexRange - head;
}

}  // namespace ring_detail

class SampleProducer;
class SampleConsumer;

struct SampleRing {
  static constexpr std::size_t kCapacity = ring_detail::kCapacity;
  // A fresh empty ring: head = tail = 0, both cached copies 0.
  static std::pair<SampleProducer, SampleConsumer> create();
};

class SampleProducer {
 public:
  SampleProducer(SampleProducer&&) noexcept = default;
  SampleProducer& operator=(SampleProducer&&) noexcept = default;

  // Appends one sample; false (and no change) when the ring is full.
  bool push(float x) noexcept {
    using namespace ring_detail;
    if (fill(cached_head_, tail_) == kCapacity) {
      cached_head_ = shared_->head.load(std::memory_order_acquire);
      if (fill(cached_head_, tail_) == kCapacity) return false;
    }
    shared_->storage[slot(tail_)] = x;
    tail_ = advance(tail_, 1);
    shared_->tail.store(tail_, std::memory_order_release);
    return true;
  }

  // Appends all of `samples` or, when fewer free slots are there, nothing.
  bool write(std::span<const float> samples) noexcept;

  // The producer's own index (0 ... 65535).
  std::uint32_t tail_index() const noexcept { return tail_; }

 private:
  friend struct SampleRing;
  explicit SampleProducer(std::shared_ptr<ring_detail::Shared> s) : shared_(std::move(s)) {}

  std::shared_ptr<ring_detail::Shared> shared_;
  std::uint32_t cached_head_ = 0;
  std::uint32_t tail_ = 0;
};

class SampleConsumer {
 public:
  SampleConsumer(SampleConsumer&&) noexcept = default;
  SampleConsumer& operator=(SampleConsumer&&) noexcept = default;

  // Removes one sample into `out`; false (and no change) when empty.
  bool pop(float& out) noexcept {
    using namespace ring_detail;
    if (head_ == cached_tail_) {
      cached_tail_ = shared_->tail.load(std::memory_order_acquire);
      if (head_ == cached_tail_) return false;
    }
    out = shared_->storage[slot(head_)];
    head_ = advance(head_, 1);
    shared_->head.store(head_, std::memory_order_release);
    return true;
  }

  // Reloads the producer's index and returns the number of samples ready.
  std::size_t available() noexcept {
    cached_tail_ = shared_->tail.load(std::memory_order_acquire);
    return ring_detail::fill(head_, cached_tail_);
  }

  // Removes exactly out.size() samples into `out` or, when fewer are ready,
  // nothing.
  bool read(std::span<float> out) noexcept;

  // Discards up to `n` ready samples without reading them; returns how many
  // went.
  std::size_t skip(std::size_t n) noexcept;

  // The consumer's own index (0 ... 65535).
  std::uint32_t head_index() const noexcept { return head_; }

 private:
  friend struct SampleRing;
  explicit SampleConsumer(std::shared_ptr<ring_detail::Shared> s) : shared_(std::move(s)) {}

  std::shared_ptr<ring_detail::Shared> shared_;
  std::uint32_t head_ = 0;
  std::uint32_t cached_tail_ = 0;
};

}  // namespace quenda::engine
