// Per-hop cost of the spectral front end at the built-in model's sizes
// (48 kHz, 960-point window, 480-sample hop, 32 ERB bands, 96 DF bins), and
// the cost of reading the built-in model archive.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/denoiser/spectral.hpp"
#include "quenda/fft/real_fft.hpp"
#include "quenda/model/embedded_archive.hpp"

namespace {

using quenda::denoiser::ChannelSpectralState;
using quenda::denoiser::Complex;

// The generator is seeded with a constant, so every run feeds the benchmarks the same samples, in
// [-0.5, 0.5), and timings stay comparable.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_RealFftForward960(benchmark::State& state) {
  auto plan = quenda::fft::RealFftPlanner::plan_forward(960);
  const auto in = noise(960);
  // A 960-point real transform has 960 / 2 + 1 = 481 distinct bins. Both buffers are allocated
  // before the loop, so their allocation is not timed.
  std::vector<Complex> out(481), scratch((*plan)->scratch_len());
  for (auto _ : state) {
    (void)(*plan)->process(in, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftForward960);

void BM_RealFftInverse960(benchmark::State& state) {
  auto plan = quenda::fft::RealFftPlanner::plan_inverse(960);
  std::vector<Complex> in(481, Complex(0.1f, 0.2f));
  std::vector<float> out(960);
  std::vector<Complex> scratch((*plan)->scratch_len());
  for (auto _ : state) {
    (void)(*plan)->process(in, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftInverse960);

// One hop as the runner drives it: analysis, both features, synthesis.
void BM_SpectralHop(benchmark::State& state) {
  // One state serves all iterations, so its setup cost stays out of the per-hop time.
  auto s = ChannelSpectralState::create(
      {.sr = 48000, .fft_size = 960, .hop_size = 480, .nb_erb = 32, .min_nb_erb_freqs = 2, .nb_df = 96});
  const auto in = noise(480 * 16);
  std::vector<Complex> spec(481), df(96);
  std::vector<float> erb(32), out(480);
  std::size_t hop = 0;
  for (auto _ : state) {
    // The input wraps after 16 hops: hop 15 reads samples 7200 to 7679, the last in the buffer,
    // and hop 16 starts again at 0. Analysis must come first, since the three calls below work on
    // the spectrum it writes.
    s.analysis(std::span(in).subspan((hop++ % 16) * 480, 480), spec);
    s.erb_feature(spec, 0.99f, erb);
    s.complex_feature(spec, 0.99f, df);
    s.synthesis(spec, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpectralHop);

void BM_ReadEmbeddedArchive(benchmark::State& state) {
  const auto bytes = quenda::model::embedded_archive();
  for (auto _ : state) {
    // The bundle is destroyed at the end of each iteration, so the time covers teardown as well as
    // reading.
    auto bundle = quenda::denoiser::ModelBundle::from_archive_bytes(bytes);
    benchmark::DoNotOptimize(bundle.ok());
  }
  // Set after the loop, when the iteration count is final; the library turns the total into a
  // bytes-per-second rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadEmbeddedArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
