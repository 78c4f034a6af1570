#include "quenda/denoiser/model_geometry.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenda/denoiser/config_values.hpp"

namespace quenda::denoiser {

namespace {

// Sane bounds of the configuration's sizes, checked as each is read, before
// anything is sized from it. They are far outside any real model (the
// built-in one's values are in the comments) and keep a forged configuration
// from asking for gigabytes, dividing by zero or running for minutes.
struct SizeBound {
  std::string_view key;
  uint64_t min, max;
};
constexpr SizeBound kSizeBounds[] = {
    {"sr", 4000, 384000},           // 48000 Hz
    {"fft_size", 2, 16384},         // 960 samples
    {"hop_size", 1, 8192},          // 480; at least 1 ms of audio, checked below
    {"min_nb_erb_freqs", 0, 8193},  // 2; at most the bin count, checked below
    {"nb_erb", 1, 8193},            // 32; at most the bin count, checked below
    {"nb_df", 1, 8193},             // 96; at most the bin count, checked below
    {"conv_ch", 1, 4096},           // 64
    {"df_order", 1, 64},            // 5
    {"conv_lookahead", 0, 32},      // 2 frames
    {"df_lookahead", 0, 32},        // 2 frames
};

Error out_of_range(std::string_view key, uint64_t value, uint64_t min, uint64_t max,
                   const std::string& why = {}) {
  return Error("configuration value " + std::string(key) + " = " + std::to_string(value) +
               " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + why + ")");
}

Result<std::size_t> checked_size(std::string_view key, Result<std::size_t> value) {
  if (!value.ok()) return value;
  for (const SizeBound& b : kSizeBounds)
    if (b.key == key && (*value < b.min || *value > b.max)) return out_of_range(key, *value, b.min, b.max);
  return value;
}

Result<std::size_t> size(const ini::Section& section, std::string_view key) {
  return checked_size(key, read_size(section, key));
}

// `key` from `first`, or else from `second`.
Result<std::size_t> size(const ini::Section& first, const ini::Section& second, std::string_view key) {
  return checked_size(key,
                      value_or_else(read_optional_size(first, key), [&] { return read_size(second, key); }));
}

// The bounds that depend on other values.
Result<void> check_relations(const ModelGeometry& g) {
  // Below 1 ms per hop the per-hop network cost exceeds real time many times.
  const uint64_t min_hop = (g.sr + 999) / 1000;
  if (g.hop_size < min_hop)
    return out_of_range("hop_size", g.hop_size, min_hop, 8192, " at " + std::to_string(g.sr) + " Hz");
  const uint64_t bin_count = g.bin_count();
  const std::string bins = " bins of fft_size " + std::to_string(g.fft_size);
  if (g.nb_erb > bin_count) return out_of_range("nb_erb", g.nb_erb, 1, bin_count, bins);
  if (g.nb_df > bin_count) return out_of_range("nb_df", g.nb_df, 1, bin_count, bins);
  if (g.min_nb_erb_freqs > bin_count)
    return out_of_range("min_nb_erb_freqs", g.min_nb_erb_freqs, 0, bin_count, bins);
  // The noisy reference is the tap `lookahead` frames back in the filter's
  // history, which holds df_order spectra.
  if (g.df_order <= g.lookahead())
    return Error("configuration value df_order = " + std::to_string(g.df_order) +
                 " must be greater than the look-ahead of " + std::to_string(g.lookahead()) + " frames");
  // A smoothing factor outside [0, 1] makes the running means diverge.
  if (!(g.norm_alpha >= 0.0f && g.norm_alpha <= 1.0f))
    return Error("configuration gives a normalisation factor of " + std::to_string(g.norm_alpha) +
                 ", outside 0 to 1 (norm_alpha, or norm_tau negative)");
  return {};
}

}  // namespace

Result<ModelGeometry> read_model_geometry(const ini::Document& config) {
  const ini::Section& df = required_section(config, "df");
  const ini::Section& sorvane = required_section(config, "sorvane");
  ModelGeometry g;
  QUENDA_TRY_ASSIGN(g.sr, size(df, "sr"));
  QUENDA_TRY_ASSIGN(g.hop_size, size(df, "hop_size"));
  QUENDA_TRY_ASSIGN(g.fft_size, size(df, "fft_size"));
  QUENDA_TRY_ASSIGN(g.min_nb_erb_freqs, size(df, "min_nb_erb_freqs"));
  QUENDA_TRY_ASSIGN(g.nb_erb, size(df, "nb_erb"));
  QUENDA_TRY_ASSIGN(g.nb_df, size(df, "nb_df"));
  QUENDA_TRY_ASSIGN(g.conv_ch, size(sorvane, "conv_ch"));
  QUENDA_TRY_ASSIGN(g.df_order, size(df, sorvane, "df_order"));
  QUENDA_TRY_ASSIGN(g.conv_lookahead, size(sorvane, "conv_lookahead"));
  QUENDA_TRY_ASSIGN(g.df_lookahead, size(df, sorvane, "df_lookahead"));
  QUENDA_TRY_ASSIGN(g.norm_alpha, value_or_else(read_optional_f32(df, "norm_alpha"), [&]() -> Result<float> {
                      QUENDA_TRY_ASSIGN(const float tau, read_f32(df, "norm_tau"));
                      return alpha_from_time_constant(g.sr, g.hop_size, tau);
                    }));
  QUENDA_TRY(check_relations(g));
  return g;
}

float alpha_from_time_constant(std::size_t sr, std::size_t hop_size, float tau) {
  const float x = ((-static_cast<float>(hop_size)) / static_cast<float>(sr)) / tau;
  const float a0 = std::exp(x);
  // Round to p decimals, p = 3, 4, ..., until the value drops below 1. A
  // float has no more than 9 meaningful decimals and 10^10 overflows the
  // 32-bit power, so a0 >= 1 (which no rounding can bring below 1) stops
  // there and is returned as it is.
  int32_t q_int = 100;
  for (int p = 3; p <= 9; ++p) {
    q_int *= 10;
    const float q = static_cast<float>(q_int);
    const float a = std::round(a0 * q) / q;
    if (!(a >= 1.0f)) return a;  // below 1, or NaN
  }
  return a0;
}

}  // namespace quenda::denoiser
