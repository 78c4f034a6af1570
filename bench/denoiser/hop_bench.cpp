// Per-hop cost of the denoiser with the built-in model on one thread.
//
// Builds a FrameDenoiser with the audio engine's settings, feeds it noisy
// speech-like audio hop by hop and prints the mean cost per hop of each
// stage (front end: analysis, features and synthesis; the three networks;
// the rest) and the real-time factor, time per hop / hop duration.
//
//   hop_bench [seconds-of-audio]   (default 60)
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
  const std::size_t hop = d.hop_size;
  const std::size_t hops = static_cast<std::size_t>(seconds * static_cast<double>(d.sr) / static_cast<double>(hop));

  // A modulated tone in white noise: keeps every stage busy (never silent).
  std::vector<float> in(hop), out(hop);
  uint32_t seed = 1;
  std::size_t t = 0;
  auto fill = [&] {
    for (auto& x : in) {
      seed = seed * 1664525u + 1013904223u;
      const float env = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * static_cast<float>(t) / 48000.0f);
      x = 0.2f * env * std::sin(0.07f * static_cast<float>(t)) + 0.02f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      ++t;
    }
  };
  auto step = [&] {
    fill();
    (void)d.process_hop(dn::AudioBlock<const float>::contiguous(in.data(), 1, hop),
                        dn::AudioBlock<float>::contiguous(out.data(), 1, hop));
  };
  for (int i = 0; i < 200; ++i) step();  // warm-up: caches, branch predictors, CPU clock

  dn::HopProfile profile;
  d.profile = &profile;
  for (std::size_t i = 0; i < hops; ++i) step();
  d.profile = nullptr;

  const double n = static_cast<double>(profile.hops);
  const double us = 1e6 / n;
  const double hop_us = 1e6 * static_cast<double>(hop) / static_cast<double>(d.sr);
  const double rest = profile.total_s - profile.front_end_s - profile.encoder_s - profile.erb_decoder_s - profile.df_decoder_s;
  std::printf("# %zu hops of %zu samples (%.0f s of audio), one thread, built-in model, engine settings\n",
              profile.hops, hop, n * hop_us / 1e6);
  std::printf("stage front_end   us_per_hop %8.1f\n", profile.front_end_s * us);
  std::printf("stage encoder     us_per_hop %8.1f\n", profile.encoder_s * us);
  std::printf("stage erb_decoder us_per_hop %8.1f\n", profile.erb_decoder_s * us);
  std::printf("stage df_decoder  us_per_hop %8.1f\n", profile.df_decoder_s * us);
  std::printf("stage rest        us_per_hop %8.1f\n", rest * us);
  std::printf("stage total       us_per_hop %8.1f\n", profile.total_s * us);
  std::printf("real_time_factor %.4f   (time per hop / %.0f us)\n", profile.total_s * us / hop_us, hop_us);
  return 0;
}
