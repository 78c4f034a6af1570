// Numeric kernels shared by the operators: a row-major single-precision
// matrix product and the activations fused after it. The product picks its
// implementation once, at first use: AVX2 with FMA when the CPU has both,
// else the portable loop (which stays callable for tests).
#pragma once

#include <cstddef>
#include <cstdint>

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

// x[i] = act(x[i]) over n values.
void apply_act(float* x, size_t n, Act act);
float sigmoidf(float x);

}  // namespace quenda::nn::detail
