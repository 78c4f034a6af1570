// Portable kernels and the one-time choice of the vectorised ones.
#include "kernels.hpp"

#include <cmath>
#include <cstring>

namespace quenda::nn::detail {

bool cpu_has_avx2_fma() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

void sgemm_portable(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
                    size_t ldc, bool accumulate) {
  for (size_t i = 0; i < m; ++i) {
    float* ci = c + i * ldc;
    if (!accumulate) std::memset(ci, 0, n * sizeof(float));
    for (size_t p = 0; p < k; ++p) {
      const float av = a[i * lda + p];
      const float* bp = b + p * ldb;
      for (size_t j = 0; j < n; ++j) ci[j] += av * bp[j];
    }
  }
}

static SgemmFn choose_sgemm() {
#if defined(__x86_64__)
  if (cpu_has_avx2_fma()) return &sgemm_avx2;
#endif
  return &sgemm_portable;
}

void sgemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
           bool accumulate) {
  static const SgemmFn fn = choose_sgemm();
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate)
      for (size_t i = 0; i < m; ++i) std::memset(c + i * ldc, 0, n * sizeof(float));
    return;
  }
  fn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void apply_act_portable(float* x, size_t n, Act act) {
  switch (act) {
    case Act::None: return;
    case Act::Relu:
      for (size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
      return;
    case Act::Sigmoid:
      for (size_t i = 0; i < n; ++i) x[i] = sigmoidf(x[i]);
      return;
    case Act::Tanh:
      for (size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
      return;
  }
}

namespace {
using ActFn = void (*)(float*, size_t, Act);
using GemmFn = void (*)(const PackedGemm&);

ActFn choose_act() {
#if defined(__x86_64__)
  if (cpu_has_avx2_fma()) return &apply_act_avx2;
#endif
  return &apply_act_portable;
}

GemmFn choose_gemm() {
#if defined(__x86_64__)
  if (cpu_has_avx2_fma()) return &gemm_packed_avx2;
#endif
  return &gemm_packed_portable;
}
}  // namespace

void apply_act(float* x, size_t n, Act act) {
  static const ActFn fn = choose_act();
  if (act != Act::None && n) fn(x, n, act);
}

PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride) {
  PackedWeights w;
  w.k = k;
  w.n = n;
  w.data.assign(w.panels() * k * kPanel, 0.0f);
  for (size_t p = 0; p < w.panels(); ++p)
    for (size_t kk = 0; kk < k; ++kk)
      for (size_t j = 0; j < kPanel && p * kPanel + j < n; ++j)
        w.data[(p * k + kk) * kPanel + j] = b[kk * k_stride + (p * kPanel + j) * n_stride];
  return w;
}

void gemm_packed_portable(const PackedGemm& g) {
  const PackedWeights& b = *g.b;
  for (size_t r = 0; r < g.rows; ++r) {
    const float* ar = g.a + static_cast<ptrdiff_t>(r) * g.a_row;
    for (size_t j = 0; j < b.n; ++j) {
      const float* bj = b.panel(j / kPanel) + j % kPanel;
      float s = 0.0f;
      for (size_t kk = 0; kk < b.k; ++kk) s += ar[g.k_offsets ? g.k_offsets[kk] : static_cast<int32_t>(kk)] * bj[kk * kPanel];
      float* y = g.y + static_cast<ptrdiff_t>(r) * g.y_row + static_cast<ptrdiff_t>(j) * g.y_col;
      float v = s + (g.bias ? g.bias[j] : 0.0f) + (g.accumulate ? *y : 0.0f);
      apply_act_portable(&v, 1, g.act);
      *y = v;
    }
  }
}

void shifted_dot_portable(const ShiftedDot& d) {
  for (size_t i = 0; i < d.m; ++i) {
    float* y = d.y + static_cast<ptrdiff_t>(i) * d.y_row;
    const float* w = d.w + i * d.k;
    for (size_t j = 0; j < d.n; ++j) {
      float s = 0.0f;
      for (size_t kk = 0; kk < d.k; ++kk) s += w[kk] * d.x[d.offsets[kk] + static_cast<ptrdiff_t>(j)];
      y[j] = s + (d.bias ? d.bias[i] : 0.0f);
    }
    apply_act_portable(y, d.n, d.act);
  }
}

void shifted_dot(const ShiftedDot& d) {
  using Fn = void (*)(const ShiftedDot&);
  static const Fn fn = [] {
#if defined(__x86_64__)
    if (cpu_has_avx2_fma()) return &shifted_dot_avx2;
#endif
    return &shifted_dot_portable;
  }();
  if (d.m && d.n) fn(d);
}

void gemm_packed(const PackedGemm& g) {
  static const GemmFn fn = choose_gemm();
  if (g.rows == 0 || g.b->n == 0) return;
  fn(g);
}

}  // namespace quenda::nn::detail
