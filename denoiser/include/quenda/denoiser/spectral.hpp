// The per-channel spectral front end of the denoiser: STFT analysis of one hop
// into a spectrum, overlap-add synthesis of one hop from a spectrum, the ERB
// band layout, and the two normalised network features (ERB band energies in
// dB and the complex low band), each with its own running mean.
//
// One ChannelSpectralState exists per audio channel. It is driven one hop at
// a time by one thread and takes no locks. Everything the per-hop calls need
// (FFT plans, scratch, frame and copy buffers) is allocated by `create`; the
// per-hop calls allocate nothing.
//
// Floating-point widths are part of the behaviour: the window is computed in
// double and stored as float; band edges, features and running means are
// computed in float, in the operation order written in the implementation.
//
// Broken invariants (a size invariant, a buffer of the wrong length) stop the
// calling thread with quenda::panic.
//
// Bad samples never poison the state: the analysis takes its input through
// `guard_sample`, the running means start over from their start values if
// they ever hold a non-finite value, and synthesis never emits or keeps a
// non-finite sample. One NaN from a float microphone, or a buffer of garbage,
// costs at most the hops it touches instead of silencing the stream for good.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "quenda/denoiser/model_geometry.hpp"
#include "quenda/fft/real_fft.hpp"

namespace quenda::denoiser {

// Two 32-bit floats, real part first.
using Complex = std::complex<float>;

// The largest sample magnitude the analysis takes: 1e4 is 80 dB above full
// scale, where real audio (float microphones included, with their overshoot
// of a few dB at most) never goes, and small enough that a frame of such
// samples keeps every power and running mean twenty orders of magnitude
// below float overflow.
inline constexpr float kMaxSampleMagnitude = 1.0e4f;

// A sample as the analysis takes it: NaN and infinities become 0, finite
// magnitudes beyond kMaxSampleMagnitude are clamped to it. Every real sample
// passes unchanged.
inline float guard_sample(float x) {
  if (std::fabs(x) <= kMaxSampleMagnitude) return x;  // false for NaN
  if (!std::isfinite(x)) return 0.0f;
  return std::copysign(kMaxSampleMagnitude, x);
}

// Widths in bins of `nb_bands` ERB bands covering fft_size/2 + 1 bins. Bands
// that would be narrower than `min_nb_freqs` are widened to it and the bins
// they borrow are taken back from the following bands. The widths sum to
// fft_size/2 + 1. Zero bands give an empty vector; a layout whose carries
// cannot be absorbed by the last band panics.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs);

class ChannelSpectralState {
 public:
  // A state ready for its first hop, sized by the geometry's sr, fft_size,
  // hop_size, nb_erb, min_nb_erb_freqs and nb_df: empty overlaps, and both
  // running means at their start values (the ERB mean one value per band,
  // linear from -60 dB for the first band to -90 dB for the last; the
  // complex one nb_df values, linear from 0.001 down to 0.0001). Panics with
  // "assertion failed: hop_size * 2 <= fft_size" when the window is shorter
  // than two hops.
  static ChannelSpectralState create(const ModelGeometry& geometry);

  ChannelSpectralState(ChannelSpectralState&&) noexcept = default;
  ChannelSpectralState& operator=(ChannelSpectralState&&) noexcept = default;

  // input: hop_size samples, each taken through guard_sample; output:
  // bin_count() bins.
  void analysis(std::span<const float> input, std::span<Complex> output);
  // spectrum: bin_count() bins, never modified (an imaginary part in bin 0 or
  // the top bin is ignored); output: hop_size samples. A sample that comes
  // out non-finite (only a non-finite spectrum can cause one) is written as
  // 0 and not kept in the overlap.
  void synthesis(std::span<const Complex> spectrum, std::span<float> output);
  // One normalised value per band (or per output entry, whichever is fewer;
  // extra outputs hold the plain dB floor). Updates the ERB running mean; a
  // mean that turns non-finite starts over from its start values, and a
  // non-finite value is output as 0.
  void erb_feature(std::span<const Complex> spectrum, float alpha, std::span<float> output);
  // The lowest output.size() (= nb_df) bins, each divided by the square root
  // of its running mean magnitude (bins beyond nb_df are copied as they
  // are). Updates that running mean, with the same recovery as erb_feature.
  void complex_feature(std::span<const Complex> spectrum, float alpha, std::span<Complex> output);

  std::size_t sr() const { return sr_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t bin_count() const { return bin_count_; }
  float window_norm() const { return window_norm_; }
  std::span<const float> window() const { return window_; }
  std::span<const std::size_t> erb_widths() const { return erb_widths_; }
  std::span<const float> erb_mean_state() const { return erb_mean_state_; }
  std::span<const float> spec_unit_state() const { return spec_unit_state_; }
  std::span<const float> analysis_overlap() const { return analysis_overlap_; }
  std::span<const float> synthesis_overlap() const { return synthesis_overlap_; }

 private:
  ChannelSpectralState() = default;

  // The running means' start values (see create).
  void reset_erb_mean_state();
  void reset_spec_unit_state(std::size_t n);

  std::size_t sr_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t fft_size_ = 0;
  std::size_t bin_count_ = 0;
  std::shared_ptr<const fft::RealFftForward> fft_forward_;
  std::shared_ptr<const fft::RealFftInverse> fft_inverse_;
  std::vector<Complex> fft_forward_scratch_;
  std::vector<Complex> fft_inverse_scratch_;
  std::vector<float> window_;
  float window_norm_ = 0.0f;
  std::vector<std::size_t> erb_widths_;
  std::vector<float> analysis_overlap_;
  std::vector<float> synthesis_overlap_;
  std::vector<float> erb_mean_state_;
  std::vector<float> spec_unit_state_;
  // Per-hop working buffers, sized once so that analysis and synthesis never
  // allocate.
  std::vector<float> analysis_frame_;
  std::vector<float> synthesis_frame_;
  std::vector<Complex> synthesis_spectrum_;
};

}  // namespace quenda::denoiser
