/*
 * Turns one channel's hops of samples into spectra and back by overlap-add, and derives two
 * normalised network features from a spectrum. Creation sizes the buffers and fixes the band
 * widths, which the band feature later walks in bin order. Analysis and synthesis keep separate
 * overlap memories and the two features keep running means, so the calls must follow the hops in
 * time order, with one object per channel. Results that are not finite become zero or reset the
 * means, so that they do not linger in the means or the synthesis overlap.
 */
#include "quenda/denoiser/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "quenda/common/panic.hpp"

namespace quenda::denoiser {
namespace {

// roundf's result as an unsigned 64-bit integer, saturating: negative and NaN
// give 0, values beyond the range give the largest value.
std::uint64_t saturating_u64(float v) {
  if (!(v > 0.0f)) return 0;
  // Casting a float of 2^64 or more is undefined, so this test has to come before the cast.
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

bool all_finite(std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Wrapping 32-bit signed subtraction (no undefined behaviour on overflow).
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

// Splits the bins into bands of equal width on the ERB scale: each edge lies i steps up that scale
// and is turned back to Hz and rounded to a bin. A band narrower than min_nb_freqs is widened, and
// the bins it borrows are taken from the bands after it. Zero bands give an empty list.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs) {
  std::vector<std::size_t> widths;
  if (nb_bands == 0) return widths;
  widths.reserve(nb_bands);

  const float nyquist = static_cast<float>(sr / 2);
  const float erb_high = log1pf(nyquist / 228.84552f) * 9.265f;
  const float step = erb_high / static_cast<float>(nb_bands);
  const float bin_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const auto min = static_cast<std::int32_t>(min_nb_freqs);

  std::int32_t prev_edge = 0;
  std::int32_t carry = 0;
  for (std::size_t i = 1; i <= nb_bands; ++i) {
    const float x = static_cast<float>(i) * step;
    const float edge_f = (expf(x / 9.265f) - 1.0f) * 228.84552f / bin_width;
    const auto edge = static_cast<std::int32_t>(saturating_u64(roundf(edge_f)));
    // With sr 48000, fft_size 960, 32 bands and a minimum of 2, the first two edges are bins 1 and
    // 2. Band 1 has raw 1, so it gets 2 bins and carries 1; band 2 has raw 2 - 1 - 1 = 0, so it
    // gets 2 and carries 2.
    const std::int32_t raw = wrapping_sub(wrapping_sub(edge, prev_edge), carry);
    if (raw < min) {
      widths.push_back(static_cast<std::size_t>(min));
      carry = wrapping_sub(min, raw);
    } else {
      widths.push_back(static_cast<std::size_t>(raw));
      carry = 0;
    }
    prev_edge = edge;
  }

  // The top bin (Nyquist) belongs to the last band; then any surplus or
  // shortfall left by the carries is settled on the last band so the widths
  // always cover exactly the spectrum.
  widths.back() += 1;
  const std::size_t bin_count = fft_size / 2 + 1;
  std::size_t sum = 0;
  for (std::size_t w : widths) sum += w;
  // In the same example the last edge is bin 480, so the sum is 481 plus any carry still open, and
  // the excess is that carry.
  if (sum > bin_count) {
    const std::size_t excess = sum - bin_count;
    ensure(excess <= widths.back(), "ERB band layout needs a negative width for the last band");
    widths.back() -= excess;
  } else if (sum < bin_count) {
    widths.back() += bin_count - sum;
  }
  return widths;
}

ChannelSpectralState ChannelSpectralState::create(const ModelGeometry& geometry) {
  const std::size_t sr = geometry.sr;
  const std::size_t fft_size = geometry.fft_size;
  const std::size_t hop_size = geometry.hop_size;
  // Makes fft_size - hop_size at least hop_size. The overlap code subtracts hop_size from that
  // length, which would wrap otherwise.
  ensure(hop_size * 2 <= fft_size, "assertion failed: hop_size * 2 <= fft_size");

  ChannelSpectralState s;
  s.sr_ = sr;
  s.fft_size_ = fft_size;
  s.hop_size_ = hop_size;
  s.bin_count_ = fft_size / 2 + 1;

  auto forward = fft::RealFftPlanner::plan_forward(fft_size);
  if (!forward.ok()) panic("FFT forward plan failed: " + forward.error().full());
  auto inverse = fft::RealFftPlanner::plan_inverse(fft_size);
  if (!inverse.ok()) panic("FFT inverse plan failed: " + inverse.error().full());
  s.fft_forward_ = std::move(*forward);
  s.fft_inverse_ = std::move(*inverse);
  s.fft_forward_scratch_.assign(s.fft_forward_->scratch_len(), Complex());
  s.fft_inverse_scratch_.assign(s.fft_inverse_->scratch_len(), Complex());

  // Vorbis-style power-complementary window: w[i]^2 + w[i + fft/2]^2 = 1.
  s.window_.resize(fft_size);
  const double half = static_cast<double>(fft_size / 2);
  for (std::size_t i = 0; i < fft_size; ++i) {
    const double sv = std::sin((static_cast<double>(i) + 0.5) * (std::numbers::pi / 2.0) / half);
    // The half-sample offset makes the window symmetric. Analysis and synthesis both apply it, so
    // with a hop of half the FFT the squares of overlapping frames add up to 1.
    s.window_[i] = static_cast<float>(std::sin(sv * (sv * std::numbers::pi / 2.0)));
  }
  const float f = static_cast<float>(fft_size * fft_size);
  const float h = static_cast<float>(2 * hop_size);
  // This is 2 * hop_size / fft_size^2, or 1/960 for an FFT of 960 and a hop of 480. Only analysis
  // applies it; synthesis adds no factor of its own.
  s.window_norm_ = 1.0f / (f / h);

  s.erb_widths_ = erb_band_widths(sr, fft_size, geometry.nb_erb, geometry.min_nb_erb_freqs);
  s.analysis_overlap_.assign(fft_size - hop_size, 0.0f);
  s.synthesis_overlap_.assign(fft_size - hop_size, 0.0f);
  s.analysis_frame_.assign(fft_size, 0.0f);
  s.synthesis_frame_.assign(fft_size, 0.0f);
  s.synthesis_spectrum_.assign(s.bin_count_, Complex());
  s.reset_erb_mean_state();
  s.reset_spec_unit_state(geometry.nb_df);
  return s;
}

// Starts the means on a falling line from -60 dB in the first band to -90 dB in the last.
// erb_widths_ must be set before, as its size gives the number of bands.
void ChannelSpectralState::reset_erb_mean_state() {
  const std::size_t n = erb_widths_.size();
  erb_mean_state_.resize(n);
  // With a single band there is no slope; it starts at the top value.
  const float d = n > 1 ? 30.0f / static_cast<float>(n - 1) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) erb_mean_state_[i] = -60.0f - static_cast<float>(i) * d;
}

// Starts the mean magnitudes on a falling line from 0.001 in bin 0 to 0.0001 in the last bin.
void ChannelSpectralState::reset_spec_unit_state(std::size_t n) {
  spec_unit_state_.resize(n);
  const float d = n > 1 ? 0.0009f / static_cast<float>(n - 1) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) spec_unit_state_[i] = 0.001f - static_cast<float>(i) * d;
}

// Windows the remembered samples followed by the new hop, then transforms and scales them. The
// memory holds samples without the window, because a sample meets a different part of it on each
// hop.
void ChannelSpectralState::analysis(std::span<const float> input, std::span<Complex> output) {
  ensure(input.size() == hop_size_, "analysis input must hold hop_size samples");
  const std::size_t l = fft_size_ - hop_size_;
  float* frame = analysis_frame_.data();
  for (std::size_t i = 0; i < l; ++i) frame[i] = analysis_overlap_[i] * window_[i];
  for (std::size_t i = 0; i < hop_size_; ++i) frame[l + i] = guard_sample(input[i]) * window_[l + i];

  if (l != hop_size_) {
    // With an FFT of 960 and a hop of 240 the memory holds 720 samples; the oldest 240 move to the
    // end, where the new hop overwrites them. With a hop of 480 the memory is one hop long and is
    // replaced whole.
    std::rotate(analysis_overlap_.begin(), analysis_overlap_.begin() + static_cast<std::ptrdiff_t>(hop_size_),
                analysis_overlap_.end());
  }
  float* memory = analysis_overlap_.data() + (l - hop_size_);
  for (std::size_t i = 0; i < hop_size_; ++i) memory[i] = guard_sample(input[i]);

  if (!fft_forward_->process(analysis_frame_, output, fft_forward_scratch_).ok()) panic("FFT forward failed");
  for (auto& c : output) c = Complex(c.real() * window_norm_, c.imag() * window_norm_);
}

void ChannelSpectralState::synthesis(std::span<const Complex> spectrum, std::span<float> output) {
  ensure(output.size() == hop_size_, "synthesis output must hold hop_size samples");
  // The transform is free to use its input as working space, so it runs on a
  // copy and the caller's spectrum stays as it was.
  std::span<const Complex> source = spectrum;
  if (spectrum.size() == synthesis_spectrum_.size()) {
    std::copy(spectrum.begin(), spectrum.end(), synthesis_spectrum_.begin());
    source = synthesis_spectrum_;
  }
  auto r = fft_inverse_->process(source, synthesis_frame_, fft_inverse_scratch_);
  // A nonzero imaginary part in bin 0 or the top bin is ignored by the
  // transform and counts as success.
  if (!r.ok()) panic("Error during fft_inverse: " + r.error().message());

  float* frame = synthesis_frame_.data();
  for (std::size_t i = 0; i < fft_size_; ++i) frame[i] = frame[i] * window_[i];
  // This has to come before the overlap is shifted, since its first hop_size entries are what
  // earlier frames contribute to these samples.
  for (std::size_t i = 0; i < hop_size_; ++i) output[i] = finite_or_zero(frame[i] + synthesis_overlap_[i]);

  const std::size_t l = fft_size_ - hop_size_;
  if (l != hop_size_) {
    std::rotate(synthesis_overlap_.begin(),
                synthesis_overlap_.begin() + static_cast<std::ptrdiff_t>(hop_size_),
                synthesis_overlap_.end());
  }
  // These samples still get a share from later frames; there are none when the hop is half the
  // FFT. The last hop_size entries are assigned afterwards, not added to, because the rotation
  // left used samples there.
  for (std::size_t t = 0; t < l - hop_size_; ++t)
    synthesis_overlap_[t] = finite_or_zero(synthesis_overlap_[t] + frame[hop_size_ + t]);
  for (std::size_t i = 0; i < hop_size_; ++i)
    synthesis_overlap_[l - hop_size_ + i] = finite_or_zero(frame[l + i]);
}

// Averages the power in each band, converts it to dB and subtracts a running mean that is updated
// first. With alpha 0.99, a silent band (-100 dB) and a mean of -60, the mean moves to -60.4 and
// the output is (-100 + 60.4) / 40 = -0.99.
void ChannelSpectralState::erb_feature(std::span<const Complex> spectrum, float alpha,
                                       std::span<float> output) {
  std::fill(output.begin(), output.end(), 0.0f);
  const std::size_t bands = std::min(output.size(), erb_widths_.size());
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t n = erb_widths_[b];
    if (n == 0) continue;
    ensure(n <= spectrum.size() && bin <= spectrum.size() - n, "ERB band runs past the end of the spectrum");
    const float inv = 1.0f / static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j, ++bin) {
      const Complex c = spectrum[bin];
      output[b] = (c.real() * c.real() + c.imag() * c.imag()) * inv + output[b];
    }
  }
  for (auto& v : output) v = 10.0f * log10f(v + 1e-10f);
  const std::size_t means = std::min(output.size(), erb_mean_state_.size());
  for (std::size_t b = 0; b < means; ++b) {
    const float s = erb_mean_state_[b] * alpha + (1.0f - alpha) * output[b];
    erb_mean_state_[b] = s;
    output[b] = (output[b] - s) / 40.0f;
  }
  // A mean that is not finite would feed itself into every later hop, so one bad band resets them
  // all.
  if (!all_finite(erb_mean_state_)) reset_erb_mean_state();
  for (auto& v : output) v = finite_or_zero(v);
}

// Divides each bin by the square root of its running mean magnitude, which changes its size but
// not its phase.
void ChannelSpectralState::complex_feature(std::span<const Complex> spectrum, float alpha,
                                           std::span<Complex> output) {
  const std::size_t nb_df = output.size();
  ensure(spectrum.size() >= nb_df, "complex feature needs at least nb_df spectrum bins");
  std::copy_n(spectrum.begin(), nb_df, output.begin());
  const std::size_t bins = std::min(nb_df, spec_unit_state_.size());
  for (std::size_t k = 0; k < bins; ++k) {
    const Complex c = output[k];
    const float m = hypotf(c.real(), c.imag());
    const float s = spec_unit_state_[k] * alpha + m * (1.0f - alpha);
    spec_unit_state_[k] = s;
    const float root = sqrtf(s);
    output[k] = Complex(c.real() / root, c.imag() / root);
  }
  if (!all_finite(spec_unit_state_)) reset_spec_unit_state(spec_unit_state_.size());
  for (auto& c : output) c = Complex(finite_or_zero(c.real()), finite_or_zero(c.imag()));
}

}  // namespace quenda::denoiser
