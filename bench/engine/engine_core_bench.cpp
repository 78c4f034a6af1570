// Costs of the real-time audio path's pieces.
//
//   Resampler/*      one output sample (items = outputs), per rate pair
//   Ring/*           samples through the SPSC ring (items = samples), single
//                    thread and producer/consumer on two threads
//   Callback/*       one device buffer through a capture or render callback
//
// Run: build/bench/bench_engine_core [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "microphone/capture_callbacks.hpp"
#include "pipeline/capture_sink.hpp"
#include "pipeline/render_source.hpp"
#include "pipeline/resampler.hpp"
#include "pipeline/sample_ring.hpp"
#include "virtual_mic/render_callbacks.hpp"

namespace quenda::engine {
namespace {

// Resampler: in and out rates as arguments; counts outputs.
void BM_Resampler(benchmark::State& state) {
  const double in_rate = static_cast<double>(state.range(0));
  const double out_rate = static_cast<double>(state.range(1));
  Resampler r = Resampler::create(std::fmin(out_rate / in_rate, 1.0));
  const double step = in_rate / out_rate;
  std::vector<float> input(4800);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * static_cast<float>(i));
  std::int64_t outputs = 0;
  float sink = 0.0f;
  for (auto _ : state) {
    for (float x : input) {
      r.feed(x);
      while (r.phase() < 1.0) {
        sink += r.interpolate(step);
        ++outputs;
      }
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(outputs);
}
BENCHMARK(BM_Resampler)
    ->Args({48000, 48000})
    ->Args({48000, 44100})
    ->Args({44100, 48000})
    ->Args({16000, 48000})
    ->Args({96000, 48000});

void BM_ResamplerTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Resampler::create(0.91875));
}
BENCHMARK(BM_ResamplerTable)->Unit(benchmark::kMicrosecond);

void BM_RingPushPop(benchmark::State& state) {
  auto [producer, consumer] = SampleRing::create();
  float x = 0.0f;
  for (auto _ : state) {
    for (int i = 0; i < 480; ++i) producer.push(static_cast<float>(i));
    for (int i = 0; i < 480; ++i) consumer.pop(x);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_RingPushPop);

void BM_RingHopWriteRead(benchmark::State& state) {
  auto [producer, consumer] = SampleRing::create();
  std::vector<float> hop(480, 0.5f), out(480);
  for (auto _ : state) {
    producer.write(hop);
    consumer.read(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_RingHopWriteRead);

// Producer on a second thread writes hops as fast as the ring lets it; the
// benchmark thread pops single samples (the render side's pattern).
void BM_RingTwoThreads(benchmark::State& state) {
  auto [producer, consumer] = SampleRing::create();
  std::atomic<bool> done{false};
  std::thread writer([&, p = std::move(producer)]() mutable {
    std::vector<float> hop(480, 1.0f);
    while (!done.load(std::memory_order_relaxed))
      if (!p.write(hop)) std::this_thread::yield();
  });
  float x = 0.0f;
  std::int64_t popped = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4800; ++i)
      if (consumer.pop(x)) ++popped;
    benchmark::DoNotOptimize(x);
  }
  done.store(true);
  writer.join();
  state.SetItemsProcessed(popped);
}
BENCHMARK(BM_RingTwoThreads)->UseRealTime();

// Capture callback: a 10 ms stereo i16 buffer at the microphone's rate.
void BM_CaptureI16(benchmark::State& state) {
  const double mic_rate = static_cast<double>(state.range(0));
  auto [producer, consumer] = SampleRing::create();
  auto cb = CaptureCallback::create(
      CaptureSink::create(mic_rate, 48000, std::move(producer), std::make_shared<rt::Parker>(),
                          std::make_shared<AudioStats>()),
      2);
  const std::size_t frames = static_cast<std::size_t>(mic_rate / 100);
  std::vector<std::int16_t> buffer(2 * frames, 1234);
  for (auto _ : state) {
    capture_i16(cb, buffer);
    consumer.skip(SampleRing::kCapacity);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_CaptureI16)->Arg(48000)->Arg(44100);

// Render callback: a 128-frame stereo f32 buffer at the cable's rate, ring
// kept near its set point.
void BM_RenderF32(benchmark::State& state) {
  const double cable_rate = static_cast<double>(state.range(0));
  auto [producer, consumer] = SampleRing::create();
  auto cb = RenderCallback::create(
      RenderSource::create(48000, cable_rate, 480, std::move(consumer), std::make_shared<AudioStats>()), 2);
  std::vector<float> hop(480, 0.25f);
  std::vector<float> buffer(2 * 128);
  while (producer.write(hop) && cb.source.priming()) render_f32(cb, buffer);
  int requests = 0;
  for (auto _ : state) {
    render_f32(cb, buffer);
    // 128 x 3 < 480: refilling one hop every third request keeps every
    // request playing; the drift control and catch-up hold the fill bounded.
    if (++requests % 3 == 0) producer.write(hop);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_RenderF32)->Arg(48000)->Arg(44100);

}  // namespace
}  // namespace quenda::engine

BENCHMARK_MAIN();
