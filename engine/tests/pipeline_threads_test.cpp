// The real-time path with real threads: a capture thread, the denoiser thread
// and a render thread (plus a meter reading the peak) share the rings and the
// stats as in a running path. Built under ThreadSanitizer (tools/run-tsan)
// these tests are the race check of the lock-free hand-offs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "denoiser/denoiser_worker.hpp"
#include "microphone/capture_callbacks.hpp"
#include "pipeline/capture_sink.hpp"
#include "pipeline/render_source.hpp"
#include "test_support.hpp"
#include "virtual_mic/render_callbacks.hpp"

namespace quenda::engine {
namespace {

using namespace testing_support;

TEST(RingThreads, SamplesArriveInOrderAcrossThreads) {
  auto [producer, consumer] = SampleRing::create();
  constexpr std::uint32_t kTotal = 400000;  // over six trips around the indices
  std::thread writer([&producer = producer] {
    std::uint32_t next = 0;
    std::vector<float> block;
    while (next < kTotal) {
      // Alternate single pushes and bulk writes of varying sizes.
      if (next % 7 == 0) {
        if (producer.push(static_cast<float>(next))) ++next;
        continue;
      }
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 613, kTotal - next);
      block.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      if (producer.write(block)) next += n;
      else std::this_thread::yield();
    }
  });
  std::uint32_t expected = 0;
  std::vector<float> got;
  bool in_order = true;
  while (expected < kTotal && in_order) {
    if (expected % 5 == 0) {
      float x;
      if (consumer.pop(x)) {
        in_order = x == static_cast<float>(expected);
        ++expected;
      }
      continue;
    }
    const std::uint32_t n = std::min<std::uint32_t>(1 + expected % 480, kTotal - expected);
    got.resize(n);
    if (!consumer.read(got)) {
      std::this_thread::yield();
      continue;
    }
    for (std::uint32_t i = 0; i < n && in_order; ++i) in_order = got[i] == static_cast<float>(expected + i);
    expected += n;
  }
  writer.join();
  EXPECT_TRUE(in_order) << "first mismatch near sample " << expected;
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(PathThreads, CaptureDenoiserRenderAndMeterRunTogether) {
  auto stats = std::make_shared<AudioStats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  auto [tx, rx] = init_channel();
  std::atomic<std::uint64_t> hops{0};
  auto worker = DenoiserWorker::start(stop, std::move(tx), std::move(in_c), std::move(out_p), stats, [&] {
    return Result<std::unique_ptr<HopProcessor>>(
        std::make_unique<FakeProcessor>(480, 48000.0, [&](std::span<const float> in, std::span<float> out) {
          std::copy(in.begin(), in.end(), out.begin());
          hops.fetch_add(1, std::memory_order_relaxed);
        }));
  });
  ASSERT_TRUE(worker.ok());
  auto reply = receive_init(rx);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->is_ready());

  // Microphone at 44.1 kHz stereo (i16), cable at 48 kHz stereo (f32).
  auto capture = std::make_unique<CaptureCallback>(CaptureCallback::create(
      CaptureSink::create(44100, reply->as_ready().sample_rate, std::move(in_p), worker->waker(), stats), 2));
  auto render = std::make_unique<RenderCallback>(
      RenderCallback::create(RenderSource::create(reply->as_ready().sample_rate, 48000,
                                                  reply->as_ready().hop_size, std::move(out_c), stats),
                             2));

  std::atomic<bool> capture_done{false};
  std::atomic<bool> render_stop{false};
  std::atomic<bool> out_of_range{false};
  std::atomic<bool> peak_too_high{false};
  std::thread capture_thread([&] {
    std::vector<std::int16_t> block(2 * 441, 8192);  // 0.25 on channel 0
    for (int i = 0; i < 3000; ++i) {
      capture_i16(*capture, block);
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    capture_done.store(true);
  });
  std::thread render_thread([&] {
    std::vector<float> block(2 * 128);
    while (!render_stop.load()) {
      render_f32(*render, block);
      for (float x : block)
        if (!(x >= -0.05f && x <= 0.3f)) out_of_range.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread meter_thread([&] {
    while (!capture_done.load()) {
      if (stats->take_peak() > 0.25f) peak_too_high.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  capture_thread.join();
  meter_thread.join();
  // Let the render side drain what is left, then stop it.
  ASSERT_TRUE(eventually([&] { return stats->underruns.load() > 0 || hops.load() > 0; }));
  render_stop.store(true);
  render_thread.join();
  // Tear down in the path's order: capture, render, then the denoiser thread.
  capture.reset();
  render.reset();
  { DenoiserWorker gone = std::move(worker).value(); }

  EXPECT_GT(hops.load(), 100u);
  EXPECT_FALSE(out_of_range.load());
  EXPECT_FALSE(peak_too_high.load());
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace quenda::engine
