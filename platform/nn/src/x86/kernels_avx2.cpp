// AVX2/FMA products against packed weights, and vectorised activations.
// Built with -mavx2 -mfma -mf16c for this file only and reached only after
// the CPU checks in kernels.cpp (F16C only for half-precision weights).
#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__)
#error "kernels_avx2.cpp must be built with -mavx2 -mfma -mf16c"
#endif

#include <immintrin.h>

#include <cstring>

#include "../kernels.hpp"
#include "avx2_common.hpp"

namespace quenda::nn::detail {

namespace {

// R rows times P panels of 16 columns, starting at row r0 and panel p0. The
// loops over R and P are unrolled so that the accumulators live in registers.
// W is the weights' storage type (float or half-precision bits).
template <int R, int P, bool Offsets, class W>
inline void block(const PackedGemm& g, size_t r0, size_t p0) {
  const PackedWeights& b = *g.b;
  const size_t k = b.k;
  __m256 acc[R][P][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p][0] = acc[r][p][1] = _mm256_setzero_ps();
  const W* bp[P];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) bp[p] = b.panel_as<W>(p0 + static_cast<size_t>(p));
  const float* a0 = g.a + static_cast<ptrdiff_t>(r0) * g.a_row;
  const ptrdiff_t ar = g.a_row;
  const int32_t* off = g.k_offsets;
  for_each_step<R == 1, P>(k, bp, [&](size_t kk) {
    const float* ak = a0 + (Offsets ? off[kk] : static_cast<ptrdiff_t>(kk));
    // Panel by panel, each weight vector used by every row as soon as it is
    // loaded: half-precision weights are widened into a register each, and
    // holding all 2P of them beside the accumulators would spill one of
    // these to the stack on every step.
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m256 w0 = load_weights(bp[p] + kk * kPanel);
      const __m256 w1 = load_weights(bp[p] + kk * kPanel + 8);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(ak + r * ar);
        acc[r][p][0] = _mm256_fmadd_ps(av, w0, acc[r][p][0]);
        acc[r][p][1] = _mm256_fmadd_ps(av, w1, acc[r][p][1]);
      }
    }
  });
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const size_t col0 = (p0 + static_cast<size_t>(p)) * kPanel;
    const size_t cols = b.n - col0 < kPanel ? b.n - col0 : kPanel;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      finish_row(g, r0 + static_cast<size_t>(r), col0, cols, acc[r][p][0], acc[r][p][1]);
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
    const size_t np = g.b->panels();
    size_t r = 0;
    if (g.rows >= 6) {
      // Panel outermost: one panel stays in L1 while the row blocks pass over it.
      const size_t full = g.rows / 6 * 6;
      for (size_t p = 0; p < np; ++p)
        for (size_t r0 = 0; r0 < full; r0 += 6) block<6, 1, Offsets, W>(g, r0, p);
      r = full;
    }
    tail_rows<Blocks, Offsets, W>(g, r);
  }
};

}  // namespace

void gemm_packed_avx2(const PackedGemm& g) { by_kind<Gemm>(g); }

namespace {

// R weight rows against 16 output positions from j0 (Full: all 16 real).
template <int R, bool Full>
inline void shifted_block(const ShiftedDot& d, size_t i0, size_t j0) {
  const size_t cols = Full ? 16 : d.n - j0;
  const __m256i m0 = lanes(cols < 8 ? cols : 8);
  const __m256i m1 = lanes(cols > 8 ? cols - 8 : 0);
  __m256 acc[R][2];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  const float* x = d.x + j0;
  const float* w = d.w + i0 * d.k;
  for (size_t kk = 0; kk < d.k; ++kk) {
    const float* xk = x + d.offsets[kk];
    const __m256 v0 = Full ? _mm256_loadu_ps(xk) : _mm256_maskload_ps(xk, m0);
    const __m256 v1 = Full ? _mm256_loadu_ps(xk + 8) : _mm256_maskload_ps(xk + 8, m1);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_broadcast_ss(w + r * d.k + kk);
      acc[r][0] = _mm256_fmadd_ps(wv, v0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(wv, v1, acc[r][1]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const __m256 b = _mm256_set1_ps(d.bias ? d.bias[i0 + r] : 0.0f);
    float* y = d.y + static_cast<ptrdiff_t>(i0 + r) * d.y_row + j0;
    const __m256 y0 = act_ps(_mm256_add_ps(acc[r][0], b), d.act);
    const __m256 y1 = act_ps(_mm256_add_ps(acc[r][1], b), d.act);
    if (Full) {
      _mm256_storeu_ps(y, y0);
      _mm256_storeu_ps(y + 8, y1);
    } else {
      _mm256_maskstore_ps(y, m0, y0);
      _mm256_maskstore_ps(y + 8, m1, y1);
    }
  }
}

template <int R>
void shifted_rows(const ShiftedDot& d, size_t i0) {
  size_t j = 0;
  for (; j + 16 <= d.n; j += 16) shifted_block<R, true>(d, i0, j);
  if (j < d.n) shifted_block<R, false>(d, i0, j);
}

}  // namespace

void shifted_dot_avx2(const ShiftedDot& d) {
  size_t i = 0;
  for (; i + 4 <= d.m; i += 4) shifted_rows<4>(d, i);
  switch (d.m - i) {
    case 3:
      shifted_rows<3>(d, i);
      break;
    case 2:
      shifted_rows<2>(d, i);
      break;
    case 1:
      shifted_rows<1>(d, i);
      break;
    default:
      break;
  }
}

namespace {

template <BinaryKind K>
inline __m256 arith_ps(__m256 a, __m256 b) {
  if constexpr (K == BinaryKind::Add) return _mm256_add_ps(a, b);
  else if constexpr (K == BinaryKind::Mul) return _mm256_mul_ps(a, b);
  else if constexpr (K == BinaryKind::Sub) return _mm256_sub_ps(a, b);
  else return _mm256_div_ps(a, b);
}

// A step of 0 reads one value for all lanes.
template <BinaryKind K>
void elementwise_as(const Elementwise& e) {
  const bool a_one = e.a_step == 0, b_one = e.b_step == 0;
  const __m256 a1 = _mm256_set1_ps(e.a[0]), b1 = _mm256_set1_ps(e.b[0]);
  size_t j = 0;
  for (; j + 8 <= e.n; j += 8) {
    const __m256 a = a_one ? a1 : _mm256_loadu_ps(e.a + j);
    const __m256 b = b_one ? b1 : _mm256_loadu_ps(e.b + j);
    _mm256_storeu_ps(e.y + j, arith_ps<K>(a, b));
  }
  if (j < e.n) {
    // Masked-off lanes read nothing; they divide 0 by 0 unseen.
    const __m256i m = lanes(e.n - j);
    const __m256 a = a_one ? a1 : _mm256_maskload_ps(e.a + j, m);
    const __m256 b = b_one ? b1 : _mm256_maskload_ps(e.b + j, m);
    _mm256_maskstore_ps(e.y + j, m, arith_ps<K>(a, b));
  }
}

// Eight sums of the gathered rows from column i0 (the first `count` of them
// kept), stored at y0 + i * y_col.
template <bool Full>
inline void gather_block(const GatherSum& g, size_t j, size_t i0, __m256i m, float* y0) {
  __m256 sum = g.bias ? (Full ? _mm256_loadu_ps(g.bias + i0) : _mm256_maskload_ps(g.bias + i0, m))
                      : _mm256_setzero_ps();
  for (int32_t e = g.starts[j]; e < g.starts[j + 1]; ++e) {
    const float* x = g.x + g.from[e] + static_cast<ptrdiff_t>(i0);
    sum = _mm256_add_ps(sum, Full ? _mm256_loadu_ps(x) : _mm256_maskload_ps(x, m));
  }
  if (g.y_col == 1) {
    if (Full) _mm256_storeu_ps(y0, sum);
    else _mm256_maskstore_ps(y0, m, sum);
    return;
  }
  alignas(32) float v[8];
  _mm256_store_ps(v, sum);
  const size_t count = Full ? 8 : g.width - i0;
  for (size_t i = 0; i < count; ++i) y0[static_cast<ptrdiff_t>(i) * g.y_col] = v[i];
}

}  // namespace

void elementwise_avx2(const Elementwise& e) {
  switch (e.kind) {
    case BinaryKind::Add:
      return elementwise_as<BinaryKind::Add>(e);
    case BinaryKind::Mul:
      return elementwise_as<BinaryKind::Mul>(e);
    case BinaryKind::Sub:
      return elementwise_as<BinaryKind::Sub>(e);
    case BinaryKind::Div:
      return elementwise_as<BinaryKind::Div>(e);
  }
}

void gather_sum_avx2(const GatherSum& g) {
  const __m256i tail = lanes(g.width % 8);
  for (size_t j = 0; j < g.rows; ++j) {
    float* yj = g.y + static_cast<ptrdiff_t>(j) * g.y_row;
    size_t i = 0;
    for (; i + 8 <= g.width; i += 8)
      gather_block<true>(g, j, i, tail, yj + static_cast<ptrdiff_t>(i) * g.y_col);
    if (i < g.width) gather_block<false>(g, j, i, tail, yj + static_cast<ptrdiff_t>(i) * g.y_col);
  }
}

void apply_act_avx2(float* x, size_t n, Act act) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, act_ps(_mm256_loadu_ps(x + i), act));
  if (i < n) {
    const __m256i m = lanes(n - i);
    _mm256_maskstore_ps(x + i, m, act_ps(_mm256_maskload_ps(x + i, m), act));
  }
}

}  // namespace quenda::nn::detail
