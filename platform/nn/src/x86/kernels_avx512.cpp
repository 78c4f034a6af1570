// AVX-512 products against packed weights. Built with -mavx512f (and the
// AVX2 set) for this file only and reached only after the CPU checks in
// kernels.cpp.
//
// One 16-column panel fills one 512-bit register, so each step of a product
// takes one load (and, for half-precision weights, one widening) where the
// AVX2 kernel takes two. A product of one row is limited by those widenings,
// not by memory, so this halves its cost. Each output column sums its
// products in the same order, with the same fused multiply-adds, as the AVX2
// kernel; the end of each row (bias, accumulation, activation) is the AVX2
// kernel's own code on the two halves. The results are the same to the bit.
#if !defined(__AVX512F__)
#error "kernels_avx512.cpp must be built with -mavx512f"
#endif

#include <immintrin.h>

#include "../kernels.hpp"
#include "avx2_common.hpp"

namespace quenda::nn::detail {

namespace {

inline __m512 load_panel_row(const float* p) { return _mm512_loadu_ps(p); }
// The widening in its zero-masking form with every lane selected, and the
// halves as vector shuffles: GCC 12's plain intrinsics for these start from
// an undefined register, which its own warnings then report as used
// uninitialised.
inline __m512 load_panel_row(const uint16_t* p) {
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m256 low_half(__m512 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7); }
inline __m256 high_half(__m512 v) { return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15); }

// Rows 0..7 of each of 16 columns from 8 rows of 16 columns: col[j] holds
// column j. Transposes 4 x 4 pieces within each 128-bit lane, then pairs the
// lanes' pieces of rows 0..3 and 4..7. Written as shuffles for the same GCC
// 12 reason as above (the compiler picks the same instructions).
inline void transpose_8x16(const __m512 (&row)[8], __m256 (&col)[16]) {
  __m512 u[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m512* r = row + 4 * h;
    // Per lane: t0 = r0c0 r1c0 r0c1 r1c1, t1 = r0c2 r1c2 r0c3 r1c3; t2, t3 the same of rows 2 and 3.
#define QUENDA_UNPACK_LO(a, b) \
  __builtin_shufflevector(a, b, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29)
#define QUENDA_UNPACK_HI(a, b) \
  __builtin_shufflevector(a, b, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31)
    const __m512 t0 = QUENDA_UNPACK_LO(r[0], r[1]);
    const __m512 t1 = QUENDA_UNPACK_HI(r[0], r[1]);
    const __m512 t2 = QUENDA_UNPACK_LO(r[2], r[3]);
    const __m512 t3 = QUENDA_UNPACK_HI(r[2], r[3]);
#undef QUENDA_UNPACK_LO
#undef QUENDA_UNPACK_HI
    // Per lane: column 0 of rows 0..3 (u0), column 1 (u1), 2, 3.
#define QUENDA_PAIRS_LO(a, b) \
  __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29)
#define QUENDA_PAIRS_HI(a, b) \
  __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31)
    u[4 * h + 0] = QUENDA_PAIRS_LO(t0, t2);
    u[4 * h + 1] = QUENDA_PAIRS_HI(t0, t2);
    u[4 * h + 2] = QUENDA_PAIRS_LO(t1, t3);
    u[4 * h + 3] = QUENDA_PAIRS_HI(t1, t3);
#undef QUENDA_PAIRS_LO
#undef QUENDA_PAIRS_HI
  }
  // Lane L of u[c] and of u[4 + c] make column 4L + c.
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512 a =
        __builtin_shufflevector(u[c], u[4 + c], 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512 b =
        __builtin_shufflevector(u[c], u[4 + c], 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    col[c] = low_half(a);
    col[8 + c] = high_half(a);
    col[4 + c] = low_half(b);
    col[12 + c] = high_half(b);
  }
}

// The end of 8 rows whose outputs lie 8 in a row for each column (a
// convolution's output positions): bias, activation and one store per
// column, where finish_row would write every value on its own.
inline void finish_columns(const PackedGemm& g, size_t r0, size_t col0, size_t cols, const __m512 (&row)[8]) {
  __m256 col[16];
  transpose_8x16(row, col);
  float* y = g.y + static_cast<ptrdiff_t>(r0) + static_cast<ptrdiff_t>(col0) * g.y_col;
  for (size_t j = 0; j < cols; ++j) {
    __m256 v = col[j];
    if (g.bias) v = _mm256_add_ps(v, _mm256_set1_ps(g.bias[col0 + j]));
    _mm256_storeu_ps(y + static_cast<ptrdiff_t>(j) * g.y_col, act_ps(v, g.act));
  }
}

// R rows times P panels, starting at row r0 and panel p0 (as the AVX2 block).
template <int R, int P, bool Offsets, class W>
inline void block(const PackedGemm& g, size_t r0, size_t p0) {
  const PackedWeights& b = *g.b;
  const size_t k = b.k;
  __m512 acc[R][P];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  const W* bp[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) bp[p] = b.panel_as<W>(p0 + static_cast<size_t>(p));
  // The block lies in one group: every panel steps alike.
  const size_t step = b.step(p0);
  // Each row's start, so that the rows' inputs are independent addresses
  // (stepping from one row to the next would chain the address arithmetic).
  const float* ar[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) ar[r] = g.a + static_cast<ptrdiff_t>(r0 + static_cast<size_t>(r)) * g.a_row;
  const int32_t* off = g.k_offsets;
  auto one_step = [&](size_t kk) {
    const ptrdiff_t at = Offsets ? off[kk] : static_cast<ptrdiff_t>(kk);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const __m512 w = load_panel_row(bp[p] + kk * step);
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) acc[r][p] = _mm512_fmadd_ps(_mm512_set1_ps(ar[r][at]), w, acc[r][p]);
    }
  };
  // The block at row 0 is the first to read its panels, from memory in live
  // use: it asks for them ahead. The blocks of later rows find them in the
  // core's cache.
  if (r0 == 0) for_each_step<true, P>(k, bp[0], step, one_step);
  else for_each_step<false, P>(k, bp[0], step, one_step);
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    const size_t col0 = (p0 + static_cast<size_t>(p)) * kPanel;
    const size_t cols = b.n - col0 < kPanel ? b.n - col0 : kPanel;
    if constexpr (R == 8) {
      if (g.y_row == 1 && g.y_col != 1 && !g.accumulate) {
        __m512 rows[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) rows[r] = acc[r][p];
        finish_columns(g, r0, col0, cols, rows);
        continue;
      }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
      finish_row(g, r0 + static_cast<size_t>(r), col0, cols, low_half(acc[r][p]), high_half(acc[r][p]));
  }
}

struct Blocks {
  template <int R, int P, bool Offsets, class W>
  static void run(const PackedGemm& g, size_t r0, size_t p0) {
    block<R, P, Offsets, W>(g, r0, p0);
  }
};

struct Gemm {
  template <bool Offsets, class W>
  static void run(const PackedGemm& g) {
    size_t r = 0;
    if (g.rows >= 8) {
      // Panel outermost: a pair of panels stays in L1 while the row blocks
      // pass over it. Eight rows by two panels keep 16 independent sums in
      // flight.
      const size_t full = g.rows / 8 * 8;
      for_each_group(*g.b, [&](size_t p, size_t end) {
        for (; p + 2 <= end; p += 2)
          for (size_t r0 = 0; r0 < full; r0 += 8) block<8, 2, Offsets, W>(g, r0, p);
        for (; p < end; ++p)
          for (size_t r0 = 0; r0 < full; r0 += 8) block<8, 1, Offsets, W>(g, r0, p);
      });
      r = full;
    }
    if (g.rows - r >= 6) {
      row_blocks<Blocks, 6, 1, Offsets, W>(g, r);
      r += 6;
    }
    tail_rows<Blocks, Offsets, W>(g, r);
  }
};

}  // namespace

void gemm_packed_avx512(const PackedGemm& g) { by_kind<Gemm>(g); }

}  // namespace quenda::nn::detail
