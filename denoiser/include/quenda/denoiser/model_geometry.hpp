// The geometry of a model: the sizes and constants the networks' interfaces,
// the per-channel spectral front end and the runner are all built from.
//
// It is read once from the model's configuration (the INI document inside
// the model archive) by `read_model_geometry`, which checks every value, and
// each part is then handed the same struct: no part reads the configuration
// itself, so no two parts can see different values or check them
// differently.
#pragma once

#include <algorithm>
#include <cstddef>

#include "quenda/common/error.hpp"
#include "quenda/ini/ini.hpp"

namespace quenda::denoiser {

struct ModelGeometry {
  std::size_t sr = 0;                // sample rate in Hz
  std::size_t fft_size = 0;          // analysis window in samples
  std::size_t hop_size = 0;          // samples per hop
  std::size_t nb_erb = 0;            // ERB bands of the gains
  std::size_t min_nb_erb_freqs = 0;  // bins an ERB band has at least
  std::size_t nb_df = 0;             // low bins the deep filter replaces
  std::size_t df_order = 0;          // deep-filter taps, in frames
  std::size_t conv_ch = 0;           // channels of the networks' convolutions
  std::size_t conv_lookahead = 0;    // frames the gains look ahead
  std::size_t df_lookahead = 0;      // frames the deep filter looks ahead
  float norm_alpha = 0.0f;           // smoothing factor of the features' running means, per hop

  std::size_t bin_count() const { return fft_size / 2 + 1; }
  // Frames between a hop going in and its gains coming out.
  std::size_t lookahead() const { return std::max(conv_lookahead, df_lookahead); }
};

// Reads the geometry from the [df] and [sorvane] sections of `config`.
// df_order and df_lookahead are looked for in [df] first, then in
// [sorvane]; norm_alpha is used as given, or else derived from norm_tau (a
// time constant in seconds). Every size is checked against bounds far
// outside any real model before anything is sized from it, then against
// the bounds the other values set (a hop of at least 1 ms, bands and
// filtered bins within the bin count, more taps than frames of look-ahead);
// a value out of bounds or that does not parse is an error value naming the
// key. A missing section or key panics (see config_values.hpp).
Result<ModelGeometry> read_model_geometry(const ini::Document& config);

// Smoothing factor of a running mean with time constant `tau` seconds at one
// update per hop, rounded to the fewest decimals (3 or more) that keep it
// below 1.
float alpha_from_time_constant(std::size_t sr, std::size_t hop_size, float tau);

}  // namespace quenda::denoiser
