#include "pipeline/resampler.hpp"

#include <cmath>
#include <cstring>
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

float Resampler::interpolate(double step) noexcept {
  const double f = 256.0 * phase_;
  // Saturating conversion: NaN and negatives give row 0; the drive rule keeps
  // the phase in [0, 1), so row 256 is only ever the upper neighbour.
  std::size_t k = 0;
  if (f > 0.0) k = f >= 255.0 ? 255 : static_cast<std::size_t>(f);
  const float* h = history_.data() + pos_;
  const float* t0 = table_.data() + k * kTaps;
  const float* t1 = t0 + kTaps;
  // Four lanes per row, summed apart and added at the end: a single running
  // sum makes every tap wait for the previous addition, which left this
  // filter the largest piece of work on the render thread.
  using Lanes = float __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
  static_assert(kTaps % kWidth == 0);
  Lanes a0{};
  Lanes a1{};
  for (std::size_t j = 0; j < kTaps; j += kWidth) {
    Lanes x;
    Lanes c0;
    Lanes c1;
    std::memcpy(&x, h + j, sizeof x);
    std::memcpy(&c0, t0 + j, sizeof c0);
    std::memcpy(&c1, t1 + j, sizeof c1);
    a0 += x * c0;
    a1 += x * c1;
  }
  const float y0 = (a0[0] + a0[2]) + (a0[1] + a0[3]);
  const float y1 = (a1[0] + a1[2]) + (a1[1] + a1[3]);
  const float frac = static_cast<float>(f - static_cast<double>(k));
  phase_ += step;
  return (y1 - y0) * frac + y0;
}

}  // namespace quenda::engine
