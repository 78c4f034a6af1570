// Runs the denoiser's spectral front end over a signal and writes what the
// networks would be fed, so that the Python training features can be checked
// against the real thing (compare_features.py).
//
// Usage: quenda-dump-features IN.f32 OUT.f32
//   IN.f32:  mono 48 kHz samples, raw little-endian 32-bit floats.
//   OUT.f32: per whole hop, raw 32-bit floats: the spectrum (481 complex
//            values, real part first), the ERB feature (32 values) and the
//            complex feature (96 complex values), in that order.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "quenda/denoiser/spectral.hpp"

namespace {

constexpr std::size_t kSampleRate = 48000;
constexpr std::size_t kFftSize = 960;
constexpr std::size_t kHopSize = 480;
constexpr std::size_t kNbErb = 32;
constexpr std::size_t kNbDf = 96;
constexpr std::size_t kMinNbErbFreqs = 2;
// The runtime's feature smoothing: exp(-hop / (sr * norm_tau)) with norm_tau
// 1 s, rounded the way the runtime rounds it.
constexpr float kNormAlpha = 0.99f;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.f32 OUT.f32\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + samples.size() * sizeof(float),
            reinterpret_cast<char*>(samples.data()));

  using quenda::denoiser::ChannelSpectralState;
  using quenda::denoiser::Complex;
  auto state = ChannelSpectralState::create({.sr = kSampleRate,
                                             .fft_size = kFftSize,
                                             .hop_size = kHopSize,
                                             .nb_erb = kNbErb,
                                             .min_nb_erb_freqs = kMinNbErbFreqs,
                                             .nb_df = kNbDf});

  std::vector<Complex> spectrum(state.bin_count());
  std::vector<float> erb(kNbErb);
  std::vector<Complex> cplx(kNbDf);
  std::ofstream out(argv[2], std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "cannot create %s\n", argv[2]);
    return 1;
  }
  for (std::size_t pos = 0; pos + kHopSize <= samples.size(); pos += kHopSize) {
    state.analysis(std::span<const float>(samples.data() + pos, kHopSize), spectrum);
    state.erb_feature(spectrum, kNormAlpha, erb);
    state.complex_feature(spectrum, kNormAlpha, cplx);
    out.write(reinterpret_cast<const char*>(spectrum.data()), spectrum.size() * sizeof(Complex));
    out.write(reinterpret_cast<const char*>(erb.data()), erb.size() * sizeof(float));
    out.write(reinterpret_cast<const char*>(cplx.data()), cplx.size() * sizeof(Complex));
  }
  out.flush();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
