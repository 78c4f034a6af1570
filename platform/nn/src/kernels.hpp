// Numeric kernels shared by the operators: a row-major single-precision
// matrix product, a product against weights packed once at plan time, and the
// activations fused after them. Each picks its implementation once, at first
// use: AVX2 with FMA when the CPU has both, else the portable loops (which
// stay callable, so tests can hold the two against each other).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenda::nn::detail {

enum class Act : uint8_t { None, Relu, Sigmoid, Tanh };

// C[M,N] = (accumulate ? C : 0) + A[M,K] * B[K,N]; leading dimensions in
// elements. Row-major throughout.
using SgemmFn = void (*)(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                         float* c, size_t ldc, bool accumulate);

void sgemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
           size_t ldc, bool accumulate);
void sgemm_portable(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
                    size_t ldc, bool accumulate);
#if defined(__x86_64__)
void sgemm_avx2(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
                size_t ldc, bool accumulate);
#endif
bool cpu_has_avx2_fma();

// ---- Products against packed weights ----
//
// Weights B[K, N] are packed once into panels of kPanel columns: panel p holds
// columns p*kPanel .. p*kPanel+kPanel-1 as K rows of kPanel contiguous floats,
// the columns past N zero. A product then streams each panel from start to
// end, whatever the layout the weights came in.
inline constexpr size_t kPanel = 16;

struct PackedWeights {
  size_t k = 0, n = 0;
  std::vector<float> data;  // panels(n) * k * kPanel
  size_t panels() const { return (n + kPanel - 1) / kPanel; }
  const float* panel(size_t p) const { return data.data() + p * k * kPanel; }
};

// Packs B where element (k, n) is at b[k * k_stride + n * n_stride].
PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride);

// One product of `rows` rows of A against packed B, with bias and activation:
//   y[r*y_row + j*y_col] = act((accumulate ? y[..] : 0) + bias[j] + sum_k A(r, k) * B(k, j))
// for r < rows, j < B.n, where A(r, k) = a[r*a_row + (k_offsets ? k_offsets[k] : k)].
// The offsets let a convolution read its input in place (A(r, k) is the input
// value that tap k sees at output position r), with no unfolded copy.
struct PackedGemm {
  size_t rows = 0;
  const float* a = nullptr;
  const int32_t* k_offsets = nullptr;  // B.k entries, or null for contiguous rows
  ptrdiff_t a_row = 0;
  const PackedWeights* b = nullptr;
  const float* bias = nullptr;  // B.n entries, or null
  float* y = nullptr;
  ptrdiff_t y_row = 0, y_col = 1;
  bool accumulate = false;
  Act act = Act::None;
};

void gemm_packed(const PackedGemm& g);
void gemm_packed_portable(const PackedGemm& g);
#if defined(__x86_64__)
void gemm_packed_avx2(const PackedGemm& g);
#endif

// Rows of weights against shifted windows of one input, for convolutions
// with few output channels (where a product over packed panels would leave
// most lanes empty): for i < m, j < n,
//   y[i*y_row + j] = act(bias[i] + sum_k w[i*k + kk] * x[offsets[kk] + j]).
struct ShiftedDot {
  size_t m = 0, n = 0, k = 0;
  const float* w = nullptr;  // [m, k] row-major
  const float* x = nullptr;
  const int32_t* offsets = nullptr;  // k entries
  const float* bias = nullptr;       // m entries, or null
  float* y = nullptr;
  ptrdiff_t y_row = 0;
  Act act = Act::None;
};

void shifted_dot(const ShiftedDot& d);
void shifted_dot_portable(const ShiftedDot& d);
#if defined(__x86_64__)
void shifted_dot_avx2(const ShiftedDot& d);
#endif

// x[i] = act(x[i]) over n values.
void apply_act(float* x, size_t n, Act act);
void apply_act_portable(float* x, size_t n, Act act);
#if defined(__x86_64__)
void apply_act_avx2(float* x, size_t n, Act act);
#endif
float sigmoidf(float x);

}  // namespace quenda::nn::detail
