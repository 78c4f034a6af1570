// Small per-bin operations of hop processing: band gains, the spectral
// post-filter and the attenuation scale. All arithmetic is 32-bit float in the
// order written in the implementation, because the results are compared bit
// for bit across builds.
#pragma once

#include <cstddef>
#include <span>

#include "quenda/denoiser/spectral.hpp"

namespace quenda::denoiser {

// Multiplies every bin of band b by gains[b] for the first
// min(erb_widths.size(), gains.size()) bands, bands laid out from bin 0 up in
// order. Bins after the last gained band keep their values. A band reaching
// past the end of `spectrum` is a broken invariant (panics).
void apply_band_gains(std::span<const std::size_t> erb_widths, std::span<Complex> spectrum,
                      std::span<const float> gains);

// Sharpens the enhanced spectrum against the noisy one: per bin, the gain
// g = |enhanced| / (|noisy| + 1e-12), clamped to [1e-12, 1], is raised by a
// sine-shaped curve of strength `beta`. Works on whole chunks of 4 bins of the
// shorter sequence; the bins after the last whole chunk are never touched.
// With beta = 0 nothing changes.
void spectral_postfilter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

// Multiplies every value by (1 - limit).
void scale_by_attenuation(std::span<Complex> enhanced, float limit);

}  // namespace quenda::denoiser
