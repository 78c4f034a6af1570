/*
 * Scales spectra in place in three independent steps that keep no state: gains per band, a
 * post-filter that further lowers bins already weakened against the noisy input, and a flat factor
 * that makes room for a noisy share.
 */
#include "quenda/denoiser/postprocess.hpp"

#include <cmath>

#include "quenda/common/panic.hpp"

namespace quenda::denoiser {

void apply_band_gains(std::span<const std::size_t> erb_widths, std::span<Complex> spectrum,
                      std::span<const float> gains) {
  const std::size_t bands = erb_widths.size() < gains.size() ? erb_widths.size() : gains.size();
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t width = erb_widths[b];
    // Earlier widths went through this check too, so bin is at most spectrum.size() and the
    // subtraction cannot wrap.
    ensure(width <= spectrum.size() - bin, "ERB band reaches past the end of the spectrum");
    const float g = gains[b];
    for (std::size_t k = bin; k < bin + width; ++k)
      spectrum[k] = Complex(spectrum[k].real() * g, spectrum[k].imag() * g);
    bin += width;
  }
}

void spectral_postfilter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  constexpr float kPi = 3.1415927f;
  constexpr float kEps = 1e-12f;
  const std::size_t n = noisy.size() < enhanced.size() ? noisy.size() : enhanced.size();
  const std::size_t bins = n / 4 * 4;  // whole chunks of 4 bins only
  for (std::size_t i = 0; i < bins; ++i) {
    const Complex e = enhanced[i];
    const Complex x = noisy[i];
    float g = std::hypot(e.real(), e.imag()) / (std::hypot(x.real(), x.imag()) + kEps);
    g = g < 1.0f ? g : 1.0f;  // a NaN ratio fails the test and becomes 1
    // The floor keeps the divisions by g_sin and g below from becoming 0/0 in a silent bin.
    g = g > kEps ? g : kEps;
    const float g_sin = g * std::sin(g * kPi * 0.5f);
    const float ratio = g / g_sin;
    // g cancels out, leaving (1 + beta) / (1 + beta / sin^2(g * pi / 2)). That is 1 at g = 1; with
    // beta 0.02 and g 0.5 it is 1.02 / 1.04, about 0.98.
    const float pf = ((1.0f + beta) * g / (1.0f + beta * (ratio * ratio))) / g;
    enhanced[i] = Complex(e.real() * pf, e.imag() * pf);
  }
}

void scale_by_attenuation(std::span<Complex> enhanced, float limit) {
  const float scale = 1.0f - limit;
  for (auto& v : enhanced) v = Complex(v.real() * scale, v.imag() * scale);
}

}  // namespace quenda::denoiser
