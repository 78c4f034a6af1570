// Per-hop cost of the denoiser with the built-in model on one thread.
//
// Builds a FrameDenoiser with the audio engine's settings, feeds it noisy
// speech-like audio hop by hop and prints the cost per hop of each stage
// (front end: analysis, features and synthesis; the three networks; the
// rest), as the mean and as the median over the hops, and the real-time
// factor, time per hop / hop duration. On a busy machine the mean carries
// every time the thread was preempted inside a hop; the median does not, so
// the median is the figure to compare builds by.
//
//   hop_bench [seconds-of-audio]   (default 60)
//
// Output lines: "stage NAME us_per_hop MEAN median_us MEDIAN".
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"

namespace dn = quenda::denoiser;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  auto created = dn::FrameDenoiser::create(dn::load_embedded_bundle(), dn::DenoiseSettings{});
  if (!created.ok()) {
    std::fprintf(stderr, "hop_bench: %s\n", created.error().full().c_str());
    return 1;
  }
  dn::FrameDenoiser& d = *created;
  const std::size_t hop = d.geometry().hop_size;
  const std::size_t hops =
      static_cast<std::size_t>(seconds * static_cast<double>(d.geometry().sr) / static_cast<double>(hop));

  // A modulated tone in white noise: keeps every stage busy (never silent).
  std::vector<float> in(hop), out(hop);
  uint32_t seed = 1;
  std::size_t t = 0;
  auto fill = [&] {
    for (auto& x : in) {
      seed = seed * 1664525u + 1013904223u;
      const float env = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * static_cast<float>(t) / 48000.0f);
      x = 0.2f * env * std::sin(0.07f * static_cast<float>(t)) +
          0.02f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      ++t;
    }
  };
  auto step = [&] {
    fill();
    (void)d.process_hop(dn::AudioBlock<const float>::contiguous(in.data(), 1, hop),
                        dn::AudioBlock<float>::contiguous(out.data(), 1, hop));
  };
  for (int i = 0; i < 200; ++i) step();  // warm-up: caches, branch predictors, CPU clock

  // Each hop's share of every stage, from the profile's sums before and
  // after it.
  dn::HopProfile profile;
  d.set_profile(&profile);
  enum { kFront, kEnc, kErb, kDf, kRest, kTotal, kStages };
  auto stages_of = [](const dn::HopProfile& p) {
    return std::array<double, kStages>{
        p.front_end_s,
        p.encoder_s,
        p.erb_decoder_s,
        p.df_decoder_s,
        p.total_s - p.front_end_s - p.encoder_s - p.erb_decoder_s - p.df_decoder_s,
        p.total_s};
  };
  std::array<std::vector<double>, kStages> per_hop;
  for (auto& v : per_hop) v.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    const auto before = stages_of(profile);
    step();
    const auto after = stages_of(profile);
    for (int s = 0; s < kStages; ++s) per_hop[s].push_back(after[s] - before[s]);
  }
  d.set_profile(nullptr);

  const double n = static_cast<double>(profile.hops);
  const double us = 1e6 / n;
  const double hop_us = 1e6 * static_cast<double>(hop) / static_cast<double>(d.geometry().sr);
  const auto totals = stages_of(profile);
  std::printf("# %zu hops of %zu samples (%.0f s of audio), one thread, built-in model, engine settings\n",
              profile.hops, hop, n * hop_us / 1e6);
  const char* names[kStages] = {"front_end  ", "encoder    ", "erb_decoder",
                                "df_decoder ", "rest       ", "total      "};
  for (int s = 0; s < kStages; ++s) {
    auto& v = per_hop[s];
    double median = 0;
    if (!v.empty()) {
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      median = v[v.size() / 2] * 1e6;
    }
    std::printf("stage %s us_per_hop %8.1f median_us %8.1f\n", names[s], totals[s] * us, median);
  }
  std::printf("real_time_factor %.4f   (time per hop / %.0f us)\n", totals[kTotal] * us / hop_us, hop_us);
  return 0;
}
