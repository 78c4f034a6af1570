// The audio callbacks and the denoiser loop's steady state must not allocate:
// a heap call on a device thread can block on the allocator's lock or page in
// memory and miss the device's deadline. This binary replaces the global
// operator new to count every allocation made while counting is switched on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "denoiser/denoiser_worker.hpp"
#include "microphone/capture_callbacks.hpp"
#include "pipeline/capture_sink.hpp"
#include "pipeline/render_source.hpp"
#include "quenda/testing/count_allocations.hpp"
#include "test_support.hpp"
#include "virtual_mic/render_callbacks.hpp"

namespace quenda::engine {
namespace {

using namespace testing_support;

using quenda::testing::CountAllocations;

TEST(RealtimeAllocations, CounterSeesAllocations) {
  // The counter itself must work, or the zero counts below prove nothing.
  std::uint64_t seen = 0;
  {
    CountAllocations counter;
    auto p = std::make_unique<std::vector<int>>(100);
    seen = counter.count();
  }
  EXPECT_GE(seen, 2u);
}

TEST(RealtimeAllocations, CallbacksAllocateNothing) {
  auto stats = std::make_shared<AudioStats>();
  auto waker = std::make_shared<rt::Parker>();
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  // Both sides resample: microphone at 44.1 kHz, cable at 44.1 kHz.
  auto capture = CaptureCallback::create(CaptureSink::create(44100, 48000, std::move(in_p), waker, stats), 2);
  auto render = RenderCallback::create(RenderSource::create(48000, 44100, 480, std::move(out_c), stats), 2);

  std::vector<std::int16_t> mic16(2 * 441, 1000);
  std::vector<std::int32_t> mic32(2 * 441, 1 << 24);
  std::vector<float> micf(2 * 9000, 0.25f);  // longer than one chunk
  std::vector<std::int16_t> cab16(2 * 128);
  std::vector<std::int32_t> cab32(2 * 128);
  std::vector<float> cabf(2 * 9000);
  std::vector<float> hop(480);

  std::atomic<bool> failed{false};
  std::uint64_t allocations = 0;
  {
    CountAllocations counter;
    for (int round = 0; round < 200; ++round) {
      capture_i16(capture, mic16);
      capture_i32(capture, mic32);
      capture_f32(capture, micf);
      // Play the denoiser: move whatever arrived to the output ring.
      while (in_c.read(hop)) (void)out_p.write(hop);
      render_i16(render, cab16);  // priming, playing, catch-up and underruns all occur
      render_i32(render, cab32);
      render_f32(render, cabf);
      on_stream_error(failed);
    }
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(stats->overruns.load(), 0u);
  EXPECT_GT(stats->underruns.load(), 0u);
}

TEST(RealtimeAllocations, DenoiseLoopSteadyStateAllocatesNothing) {
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  auto [tx, rx] = init_channel();
  auto stats = std::make_shared<AudioStats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> hops{0};
  auto worker = DenoiserWorker::start(stop, std::move(tx), std::move(in_c), std::move(out_p), stats, [&] {
    return Result<std::unique_ptr<HopProcessor>>(
        std::make_unique<FakeProcessor>(480, 48000.0, [&](std::span<const float> in, std::span<float> out) {
          std::copy(in.begin(), in.end(), out.begin());
          hops.fetch_add(1);
        }));
  });
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(receive_init(rx).ok());
  const auto waker = worker->waker();
  const std::vector<float> hop(480, 0.5f);
  std::vector<float> got(480);
  // Warm up: the loop's buffers exist once the first hop went through.
  ASSERT_TRUE(in_p.write(hop));
  waker->unpark();
  ASSERT_TRUE(eventually([&out = out_c, &got] { return out.read(got); }));

  std::uint64_t allocations = 0;
  int delivered = 0;
  {
    CountAllocations counter;
    // The test thread itself allocates nothing in here: ring calls, unparks
    // and yields only. Parked waits and wake-ups are part of the steady state.
    for (int i = 0; i < 500; ++i) {
      while (!in_p.write(hop)) std::this_thread::yield();
      waker->unpark();
      if (i % 3 == 0) {
        while (!out_c.read(got)) std::this_thread::yield();
        ++delivered;
      }
    }
    while (hops.load() < 501) std::this_thread::yield();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(delivered, 0);
  // Only a third of the hops are taken out, so the full-output-ring path ran
  // too: at least 500 - 68 (ring capacity in hops) - 167 hops were dropped.
  EXPECT_GE(stats->overruns.load(), 265u);
}

}  // namespace
}  // namespace quenda::engine
