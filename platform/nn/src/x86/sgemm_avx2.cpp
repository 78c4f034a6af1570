// AVX2/FMA matrix product. Built with -mavx2 -mfma for this file only and
// reached only after the CPU check in kernels.cpp.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "sgemm_avx2.cpp must be built with -mavx2 -mfma"
#endif

#include <immintrin.h>

#include <cstring>

#include "../kernels.hpp"

namespace quenda::nn::detail {

namespace {

// Mask for the first `r` (< 8) lanes.
inline __m256i tail_mask(size_t r) {
  // Sliding window over eight set and eight clear entries: starting at 8 - r leaves r set lanes in
  // front. For r = 3 it loads entries 5 to 12, three of -1 and then five of 0. r must not exceed
  // 8, or the load would start before the array.
  alignas(32) static const int32_t bits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - r));
}

// One block of R rows (R <= 4) times 16 columns; B rows are read straight
// from memory, A values are broadcast.
template <int R>
inline void block16(size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
                    bool accumulate) {
  // C is read only here and written only after the last step of k, so the sums stay in registers
  // throughout. With R = 4 that takes 8 accumulators, two registers for the row of B and one for
  // the broadcast value, 11 of the 16 that AVX2 has.
  __m256 acc0[R], acc1[R];
  for (int r = 0; r < R; ++r) {
    acc0[r] = accumulate ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc1[r] = accumulate ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  for (size_t p = 0; p < k; ++p) {
    // One row of B serves all R rows of A before the next is loaded. Both loads are full width, so
    // the caller must have 16 columns left.
    const __m256 b0 = _mm256_loadu_ps(b + p * ldb);
    const __m256 b1 = _mm256_loadu_ps(b + p * ldb + 8);
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + p);
      acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
      acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc0[r]);
    _mm256_storeu_ps(c + r * ldc + 8, acc1[r]);
  }
}

// R rows times up to 8 columns (masked).
template <int R>
inline void block8(size_t k, size_t cols, const float* a, size_t lda, const float* b, size_t ldb, float* c,
                   size_t ldc, bool accumulate) {
  // Lanes outside the mask are neither read nor written, so a block at the right edge does not
  // touch memory past the last column, and values of C beyond cols stay as they were.
  const __m256i mask = cols == 8 ? _mm256_set1_epi32(-1) : tail_mask(cols);
  __m256 acc[R];
  for (int r = 0; r < R; ++r)
    acc[r] = accumulate ? _mm256_maskload_ps(c + r * ldc, mask) : _mm256_setzero_ps();
  for (size_t p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_maskload_ps(b + p * ldb, mask);
    for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + r * lda + p), b0, acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm256_maskstore_ps(c + r * ldc, mask, acc[r]);
}

// Splits the n columns into blocks for R rows. For n = 29, block16 takes columns 0 to 15, then
// block8 takes 16 to 23 in full and 24 to 28 with a mask of 5.
template <int R>
void rows(size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
          bool accumulate) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) block16<R>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
  for (; j < n; j += 8) {
    size_t cols = n - j < 8 ? n - j : 8;
    block8<R>(k, cols, a, lda, b + j, ldb, c + j, ldc, accumulate);
  }
}

// One row of A against a wide B (matrix-vector products of linear layers and
// recurrent gates): 32 columns at a time, k unrolled by 2 to keep two
// independent FMA chains per accumulator.
void row_wide(size_t n, size_t k, const float* a, const float* b, size_t ldb, float* c, bool accumulate) {
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 s0 = accumulate ? _mm256_loadu_ps(c + j) : _mm256_setzero_ps();
    __m256 s1 = accumulate ? _mm256_loadu_ps(c + j + 8) : _mm256_setzero_ps();
    __m256 s2 = accumulate ? _mm256_loadu_ps(c + j + 16) : _mm256_setzero_ps();
    __m256 s3 = accumulate ? _mm256_loadu_ps(c + j + 24) : _mm256_setzero_ps();
    // The second set of sums starts at zero even when accumulating: s0 to s3 already hold C, and
    // loading it here too would count it twice.
    __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps(), t2 = _mm256_setzero_ps(),
           t3 = _mm256_setzero_ps();
    size_t p = 0;
    // Even steps go to s and odd steps to t, so neither chain waits for the other. For k = 5, s
    // takes p = 0, 2 and 4 (the last in the loop below) and t takes 1 and 3.
    for (; p + 2 <= k; p += 2) {
      const float* b0 = b + p * ldb + j;
      const float* b1 = b0 + ldb;
      const __m256 a0 = _mm256_broadcast_ss(a + p);
      const __m256 a1 = _mm256_broadcast_ss(a + p + 1);
      s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0), s0);
      s1 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 8), s1);
      s2 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 16), s2);
      s3 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 24), s3);
      t0 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b1), t0);
      t1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b1 + 8), t1);
      t2 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b1 + 16), t2);
      t3 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b1 + 24), t3);
    }
    for (; p < k; ++p) {
      const float* b0 = b + p * ldb + j;
      const __m256 a0 = _mm256_broadcast_ss(a + p);
      s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0), s0);
      s1 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 8), s1);
      s2 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 16), s2);
      s3 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b0 + 24), s3);
    }
    _mm256_storeu_ps(c + j, _mm256_add_ps(s0, t0));
    _mm256_storeu_ps(c + j + 8, _mm256_add_ps(s1, t1));
    _mm256_storeu_ps(c + j + 16, _mm256_add_ps(s2, t2));
    _mm256_storeu_ps(c + j + 24, _mm256_add_ps(s3, t3));
  }
  // The strides of A and C may be 0 because with R = 1 they are only multiplied by r = 0. For n =
  // 40, the loop above does 32 columns and this call the other 8.
  if (j < n) rows<1>(n - j, k, a, 0, b + j, ldb, c + j, 0, accumulate);
}

}  // namespace

// The strides count floats, not bytes. With k = 0 the result is all zeros, or C unchanged when
// accumulate is set.
void sgemm_avx2(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                float* c, size_t ldc, bool accumulate) {
  if (m == 1 && n >= 32) {
    row_wide(n, k, a, b, ldb, c, accumulate);
    return;
  }
  size_t i = 0;
  for (; i + 4 <= m; i += 4) rows<4>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
  // The row count is a template argument, so the 0 to 3 rows left over need a case each. For m =
  // 7, one pass of four rows is followed by rows<3>.
  switch (m - i) {
    case 3:
      rows<3>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
      break;
    case 2:
      rows<2>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
      break;
    case 1:
      rows<1>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
      break;
    default:
      break;
  }
}

}  // namespace quenda::nn::detail
