/*
 * Creates the ring's two ends and moves blocks of samples through it. Each operation first tests
 * the cached copy of the other side's index, reloads it only if that shows too little room or
 * data, then copies and publishes its own index last. That order matters: the other side may touch
 * the slots as soon as it sees the new index.
 */
#include "pipeline/sample_ring.hpp"

#include <algorithm>

namespace quenda::engine {

using namespace ring_detail;

std::pair<SampleProducer, SampleConsumer> SampleRing::create() {
  // A plain new-expression honours the 128-byte alignment of Shared.
  auto shared = std::shared_ptr<Shared>(new Shared());
  return {SampleProducer(shared), SampleConsumer(shared)};
}

bool SampleProducer::write(std::span<const float> samples) noexcept {
  // Checked before the narrowing cast, which could otherwise turn a huge size into a small one.
  if (samples.size() > kCapacity) return false;
  const auto n = static_cast<std::uint32_t>(samples.size());
  if (kCapacity - fill(cached_head_, tail_) < n) {
    // A stale head can only understate the free space, so a reload is needed only before refusing.
    cached_head_ = shared_->head.load(std::memory_order_acquire);
    if (kCapacity - fill(cached_head_, tail_) < n) return false;
  }
  // At most two pieces: up to the end of the storage, then from its start.
  const std::uint32_t start = slot(tail_);
  // For a tail of 65000 and 1000 samples, the slot is 32232: 536 go to the end, 464 to the start,
  // and the tail wraps to 464.
  const std::uint32_t first = std::min(n, kCapacity - start);
  std::copy_n(samples.data(), first, shared_->storage.data() + start);
  std::copy_n(samples.data() + first, n - first, shared_->storage.data());
  tail_ = advance(tail_, n);
  shared_->tail.store(tail_, std::memory_order_release);
  return true;
}

bool SampleConsumer::read(std::span<float> out) noexcept {
  if (out.size() > kCapacity) return false;
  const auto n = static_cast<std::uint32_t>(out.size());
  if (fill(head_, cached_tail_) < n) {
    cached_tail_ = shared_->tail.load(std::memory_order_acquire);
    if (fill(head_, cached_tail_) < n) return false;
  }
  const std::uint32_t start = slot(head_);
  const std::uint32_t first = std::min(n, kCapacity - start);
  std::copy_n(shared_->storage.data() + start, first, out.data());
  std::copy_n(shared_->storage.data(), n - first, out.data() + first);
  head_ = advance(head_, n);
  // Published after the copy out, since it lets the producer overwrite these slots.
  shared_->head.store(head_, std::memory_order_release);
  return true;
}

std::size_t SampleConsumer::skip(std::size_t n) noexcept {
  std::uint32_t ready = fill(head_, cached_tail_);
  if (ready < n) {
    cached_tail_ = shared_->tail.load(std::memory_order_acquire);
    ready = fill(head_, cached_tail_);
  }
  // The minimum is taken in size_t, so a very large n is capped before narrowing.
  const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(n, ready));
  if (k == 0) return 0;
  head_ = advance(head_, k);
  shared_->head.store(head_, std::memory_order_release);
  return k;
}

}  // namespace quenda::engine
