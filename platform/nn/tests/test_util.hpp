// Helpers shared by the runtime's tests: reading files and comparing tensors.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "graph.hpp"
#include "quenda/nn/model.hpp"

namespace quenda::nn::testing {

// `n` values drawn evenly from [-scale, scale], the same for the same seed.
inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Tensor read_tensor(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  auto t = detail::parse_tensor_proto(bytes);
  if (!t) throw std::runtime_error("cannot read " + p.string() + ": " + t.error().full());
  return std::move(*t);
}

// Largest absolute difference of two f32 tensors (infinity on shape mismatch).
inline double max_abs_diff(TensorView a, TensorView b) {
  if (!(a.shape() == b.shape()) || a.dtype() != b.dtype()) return INFINITY;
  auto x = *a.as_f32();
  auto y = *b.as_f32();
  double m = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) != std::isnan(y[i])) return INFINITY;
    if (!std::isnan(x[i])) m = std::max(m, static_cast<double>(std::fabs(x[i] - y[i])));
  }
  return m;
}

// Frame `t` of `full` along `axis`, as a tensor of one frame.
inline Tensor frame_of(const Tensor& full, size_t axis, int64_t t) {
  Shape s = full.shape();
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < axis; ++d) outer *= s[d];
  for (size_t d = axis + 1; d < s.rank(); ++d) inner *= s[d];
  Shape fs = s;
  fs[axis] = 1;
  Tensor out = Tensor::zeros(full.dtype(), fs);
  size_t es = dtype_size(full.dtype());
  for (int64_t o = 0; o < outer; ++o)
    std::memcpy(out.data() + o * inner * es, full.data() + (o * s[axis] + t) * inner * es, inner * es);
  return out;
}

}  // namespace quenda::nn::testing
