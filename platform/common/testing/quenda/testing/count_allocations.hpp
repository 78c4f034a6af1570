// Test helper: counts heap allocations, to check that real-time code paths
// allocate nothing.
//
// Including this header REPLACES the global allocation functions of the whole
// test binary: include it in exactly one source file per binary. While a
// CountAllocations object is alive, every operator new (plain, array, aligned
// and nothrow forms) is counted; outside one, nothing is counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// GCC pairs the replaced operators with inlined new-expressions and warns
// about malloc/free although both sides are replaced consistently.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenda::testing {

namespace count_allocations_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<std::uint64_t> allocations{0};

inline void* allocate(std::size_t size, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace count_allocations_detail

// Counts allocations from construction to destruction. Not reentrant: one at
// a time per binary.
class CountAllocations {
 public:
  CountAllocations() {
    count_allocations_detail::allocations.store(0);
    count_allocations_detail::counting.store(true);
  }
  ~CountAllocations() { stop(); }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  // Ends counting early; count() keeps the total.
  void stop() { count_allocations_detail::counting.store(false); }
  std::uint64_t count() const { return count_allocations_detail::allocations.load(); }
};

}  // namespace quenda::testing

void* operator new(std::size_t size) {
  return quenda::testing::count_allocations_detail::allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return quenda::testing::count_allocations_detail::allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t a) {
  return quenda::testing::count_allocations_detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return quenda::testing::count_allocations_detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return quenda::testing::count_allocations_detail::allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return quenda::testing::count_allocations_detail::allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
