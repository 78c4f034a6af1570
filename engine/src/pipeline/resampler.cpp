#include "pipeline/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenda::engine {

Resampler Resampler::create(double cutoff) {
  constexpr double pi = std::numbers::pi;
  Resampler r;
  r.table_.resize(kRows * kTaps);
  std::array<double, kTaps> row{};
  for (std::size_t a = 0; a < kRows; ++a) {
    for (std::size_t i = 0; i < kTaps; ++i) {
      // Distance of tap i from the interpolation point 11 + a/256.
      const double x = (static_cast<double>(i) - 11.0) - static_cast<double>(a) * 0.00390625;
      double s = 1.0;
      if (std::fabs(x) >= 1e-9) {
        const double t = x * pi * cutoff;
        s = std::sin(t) / t;
      }
      double w = (x + 12.0) / 24.0;
      if (w < 0.0) w = 0.0;
      if (w > 1.0) w = 1.0;
      const double blackman = std::cos(4.0 * pi * w) * 0.08 + (std::cos(2.0 * pi * w) * -0.5 + 0.42);
      row[i] = blackman * s;
    }
    // Unit gain at 0 Hz for every fractional offset.
    double sum = 0.0;
    for (double v : row) sum += v;
    for (std::size_t i = 0; i < kTaps; ++i) r.table_[a * kTaps + i] = static_cast<float>(row[i] / sum);
  }
  return r;
}

float Resampler::blend(const float* h, double phase) const noexcept {
  const double f = 256.0 * phase;
  const std::size_t k = row_of(f);
  const float* t0 = table_.data() + k * kTaps;
  const float* t1 = t0 + kTaps;
  float y0 = 0.0f;
  float y1 = 0.0f;
  for (std::size_t j = 0; j < kTaps; ++j) {
    y0 += h[j] * t0[j];
    y1 += h[j] * t1[j];
  }
  const float frac = static_cast<float>(f - static_cast<double>(k));
  return (y1 - y0) * frac + y0;
}

float Resampler::interpolate(double step) noexcept {
  const float y = blend(line_.data() + end_ - kTaps, phase_);
  phase_ += step;
  return y;
}

void Resampler::rewind() noexcept {
  std::copy(line_.begin() + static_cast<std::ptrdiff_t>(end_ - kTaps),
            line_.begin() + static_cast<std::ptrdiff_t>(end_), line_.begin());
  end_ = kTaps;
}

std::size_t Resampler::inputs_for(std::size_t outputs, double step) const noexcept {
  double p = phase_;
  std::size_t inputs = 0;
  for (std::size_t i = 0; i < outputs; ++i) {
    while (p >= 1.0) {
      p -= 1.0;
      ++inputs;
    }
    p += step;
  }
  return inputs;
}

std::span<float> Resampler::input_space(std::size_t inputs) noexcept {
  if (end_ + inputs > kLine) rewind();
  return std::span<float>(line_.data() + end_, inputs);
}

void Resampler::run(std::size_t inputs, std::span<float> out, double step) noexcept {
  // Each output is the sum interpolate makes, in the same order; kLanes of
  // them are summed side by side so that their additions overlap.
  constexpr std::size_t kLanes = 4;
  const float* base = line_.data() + end_ - kTaps;
  double p = phase_;
  std::size_t fed = 0;
  std::size_t i = 0;
  for (; i + kLanes <= out.size(); i += kLanes) {
    const float* h[kLanes];
    const float* t[kLanes];
    float frac[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      while (p >= 1.0) {
        p -= 1.0;
        ++fed;
      }
      const double f = 256.0 * p;
      const std::size_t k = row_of(f);
      h[l] = base + fed;
      t[l] = table_.data() + k * kTaps;
      frac[l] = static_cast<float>(f - static_cast<double>(k));
      p += step;
    }
    float y0[kLanes] = {};
    float y1[kLanes] = {};
    for (std::size_t j = 0; j < kTaps; ++j) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        y0[l] += h[l][j] * t[l][j];
        y1[l] += h[l][j] * t[l][j + kTaps];
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = (y1[l] - y0[l]) * frac[l] + y0[l];
  }
  // The last few one at a time, as interpolate does.
  for (; i < out.size(); ++i) {
    while (p >= 1.0) {
      p -= 1.0;
      ++fed;
    }
    out[i] = blend(base + fed, p);
    p += step;
  }
  phase_ = p;
  end_ += inputs;
}

}  // namespace quenda::engine
