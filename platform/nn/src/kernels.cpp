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

void apply_act(float* x, size_t n, Act act) {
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

}  // namespace quenda::nn::detail
