// process_hop runs on the audio path: after construction it must not touch
// the heap. This binary replaces the global allocation functions to count.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quenda::denoiser {
namespace {

TEST(ProcessHop, AllocatesNothingAfterConstruction) {
  for (float limit_db : {100.0f, 12.0f}) {
    SCOPED_TRACE(limit_db);
    DenoiseSettings settings;
    settings.attenuation_limit_db = limit_db;
    settings.postfilter_enabled = true;
    settings.postfilter_beta = 0.02f;
    auto created = FrameDenoiser::create(load_embedded_bundle(), settings);
    ASSERT_TRUE(created.ok()) << created.error().full();
    FrameDenoiser& d = *created;
    std::vector<float> in(480), out(480);
    auto hop = [&](std::size_t k) {
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * static_cast<float>(k * 480 + i));
      return d.process_hop(AudioBlock<const float>::contiguous(in.data(), 1, 480),
                           AudioBlock<float>::contiguous(out.data(), 1, 480));
    };
    ASSERT_TRUE(hop(0).ok());
    allocations = 0;
    counting = true;
    bool all_ok = true;
    for (std::size_t k = 1; k < 50; ++k) all_ok = hop(k).ok() && all_ok;
    counting = false;
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(allocations.load(), 0);
  }
}

}  // namespace
}  // namespace quenda::denoiser
