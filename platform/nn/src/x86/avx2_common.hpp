// Vector helpers shared by the AVX2 and the AVX-512 kernels: lane masks, the
// activations and the end of a product row (bias, accumulation, activation,
// store). Included only by files built with at least -mavx2 -mfma -mf16c; the
// anonymous namespace gives each of them its own copy, compiled for its own
// instruction set, so no copy built for one set can be linked into the other.
// Every operation here is lane by lane, so both kernels round exactly alike.
#pragma once

#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__)
#error "avx2_common.hpp needs -mavx2 -mfma -mf16c"
#endif

#include <immintrin.h>

#include <algorithm>

#include "../kernels.hpp"

namespace quenda::nn::detail {

namespace {

// Mask for the first `r` (0..8) lanes.
inline __m256i lanes(size_t r) {
  alignas(32) static const int32_t bits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - r));
}

// exp(x) for x clamped to [-87.3, 88.3]: a range reduction by ln 2 and a
// degree-6 polynomial, within about 2 ulp of the exact value over that range.
inline __m256 exp_ps(__m256 x) {
  // Operands in this order keep a NaN (max/min return their second operand
  // when either is NaN).
  x = _mm256_min_ps(_mm256_set1_ps(88.3f), _mm256_max_ps(_mm256_set1_ps(-87.3f), x));
  const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // x - fx * ln2, with ln2 split in two for precision.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  // 2^fx: fx is within [-126, 127] after the clamp, a normal float.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

inline __m256 sigmoid_ps(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp_ps(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh: an odd polynomial near 0 (where 1 - 2/(e^2x + 1) would lose the
// relative precision), the exponential form elsewhere.
inline __m256 tanh_ps(__m256 x) {
  const __m256 sign = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)));
  const __m256 ax = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)), x);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp_ps(_mm256_add_ps(ax, ax));
  const __m256 big = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
  const __m256 z = _mm256_mul_ps(ax, ax);
  __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
  const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), ax, ax);
  const __m256 r = _mm256_blendv_ps(big, small, _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
  // NaN stays NaN through both branches; the sign goes back on.
  return _mm256_or_ps(r, sign);
}

inline __m256 act_ps(__m256 v, Act act) {
  switch (act) {
    case Act::None:
      return v;
    case Act::Relu:
      return _mm256_max_ps(v, _mm256_setzero_ps());
    case Act::Sigmoid:
      return sigmoid_ps(v);
    case Act::Tanh:
      return tanh_ps(v);
  }
  return v;
}

// Eight weights as single precision: loaded as they are, or widened from half
// precision in the register (exact, so the products are the same).
inline __m256 load_weights(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load_weights(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A product reads its weights once per run (a product of several rows reads
// each panel from memory once, then from the core's cache for the other
// rows), and in live use from main memory. It asks for its weights this far
// ahead in its stream as it goes, and so past its own end into the weights
// of the next product, which the plan packed after its own. 4 KiB is about
// what one core has in flight from memory (its bandwidth times the memory's
// latency); of 1, 4, 8 and 16 KiB it gave the fastest hops with the weights
// in memory. The lines are asked for as non-temporal: read once per hop,
// they would otherwise push out of the core's second-level cache what the
// rest of the hop reads again (activations, the plan's own tables). A
// prefetch changes no result.
inline constexpr size_t kPrefetchBytes = 4096;

// Runs step(kk) for kk = 0 .. k-1 in order. With Prefetch, first asks for
// the block's rows kPrefetchBytes ahead, a line at a time: P panels of kPanel
// values from `first`, `step_values` values from one row to the next.
template <bool Prefetch, int P, class W, class Step>
inline void for_each_step(size_t k, const W* first, size_t step_values, Step&& step) {
  if constexpr (Prefetch) {
    constexpr size_t row_bytes = P * kPanel * sizeof(W);
    // Requests per row, or rows per request when a row is shorter than a line.
    constexpr size_t requests = row_bytes < 64 ? 1 : row_bytes / 64;
    constexpr size_t rows_per_request = row_bytes < 64 ? 64 / row_bytes : 1;
    const char* ahead = reinterpret_cast<const char*>(first) + kPrefetchBytes;
    const size_t step_bytes = step_values * sizeof(W);
    for (size_t kk = 0; kk < k; ++kk, ahead += step_bytes) {
      if (kk % rows_per_request == 0) {
#pragma GCC unroll 8
        for (size_t i = 0; i < requests; ++i) _mm_prefetch(ahead + 64 * i, _MM_HINT_NTA);
      }
      step(kk);
    }
  } else {
    for (size_t kk = 0; kk < k; ++kk) step(kk);
  }
}

// Adds bias, the previous output when accumulating, applies the activation
// and stores the 16 columns (of which `cols` are real) of one row.
inline void finish_row(const PackedGemm& g, size_t row, size_t col0, size_t cols, __m256 v0, __m256 v1) {
  const __m256i m0 = lanes(cols < 8 ? cols : 8);
  const __m256i m1 = lanes(cols > 8 ? cols - 8 : 0);
  if (g.bias) {
    v0 = _mm256_add_ps(v0, _mm256_maskload_ps(g.bias + col0, m0));
    v1 = _mm256_add_ps(v1, _mm256_maskload_ps(g.bias + col0 + 8, m1));
  }
  float* y = g.y + static_cast<ptrdiff_t>(row) * g.y_row + static_cast<ptrdiff_t>(col0) * g.y_col;
  if (g.y_col == 1) {
    if (g.accumulate) {
      v0 = _mm256_add_ps(v0, _mm256_maskload_ps(y, m0));
      v1 = _mm256_add_ps(v1, _mm256_maskload_ps(y + 8, m1));
    }
    v0 = act_ps(v0, g.act);
    v1 = act_ps(v1, g.act);
    if (cols >= 16) {
      _mm256_storeu_ps(y, v0);
      _mm256_storeu_ps(y + 8, v1);
    } else {
      _mm256_maskstore_ps(y, m0, v0);
      _mm256_maskstore_ps(y + 8, m1, v1);
    }
    return;
  }
  alignas(32) float t[16];
  if (g.accumulate) {
    for (size_t j = 0; j < cols; ++j) t[j] = y[static_cast<ptrdiff_t>(j) * g.y_col];
    for (size_t j = cols; j < 16; ++j) t[j] = 0.0f;
    v0 = _mm256_add_ps(v0, _mm256_load_ps(t));
    v1 = _mm256_add_ps(v1, _mm256_load_ps(t + 8));
  }
  _mm256_store_ps(t, act_ps(v0, g.act));
  _mm256_store_ps(t + 8, act_ps(v1, g.act));
  for (size_t j = 0; j < cols; ++j) y[static_cast<ptrdiff_t>(j) * g.y_col] = t[j];
}

// ---- What both kernels' products share around their own blocks ----
//
// Blocks::run<R, P, Offsets, W>(g, r0, p0) is a kernel's block of R rows by P
// panels from row r0 and panel p0; Gemm::run<Offsets, W>(g) its whole product
// for one kind of input addressing and weight storage.

// Calls f(first, end) for each group of panels [first, end) of b.
template <class F>
inline void for_each_group(const PackedWeights& b, F&& f) {
  const size_t np = b.panels();
  for (size_t p = 0; p < np; p += b.group) f(p, std::min(p + b.group, np));
}

// The panels [p, end) of one group for the R rows at r0, P at a time, the
// rest in halving groups: a column's sum is a chain of dependent
// multiply-adds, so only several columns in flight at once keep the
// multiply-add units busy.
template <class Blocks, int R, int P, bool Offsets, class W>
void row_block(const PackedGemm& g, size_t r0, size_t p, size_t end) {
  for (; p + P <= end; p += P) Blocks::template run<R, P, Offsets, W>(g, r0, p);
  if constexpr (P > 1) {
    if (p < end) row_block<Blocks, R, P / 2, Offsets, W>(g, r0, p, end);
  }
}

// All panels for the R rows at r0, group by group (a block never spans two
// groups).
template <class Blocks, int R, int P, bool Offsets, class W>
void row_blocks(const PackedGemm& g, size_t r0) {
  for_each_group(*g.b,
                 [&](size_t first, size_t end) { row_block<Blocks, R, P, Offsets, W>(g, r0, first, end); });
}

// The last 1 to 5 rows, from row r.
template <class Blocks, bool Offsets, class W>
void tail_rows(const PackedGemm& g, size_t r) {
  switch (g.rows - r) {
    case 1:
      row_blocks<Blocks, 1, 4, Offsets, W>(g, r);
      break;
    case 2:
      row_blocks<Blocks, 2, 2, Offsets, W>(g, r);
      break;
    case 3:
      row_blocks<Blocks, 3, 1, Offsets, W>(g, r);
      break;
    case 4:
      row_blocks<Blocks, 4, 1, Offsets, W>(g, r);
      break;
    case 5:
      row_blocks<Blocks, 5, 1, Offsets, W>(g, r);
      break;
    default:
      break;
  }
}

// The product compiled for g's input addressing (an offset table or not) and
// weight storage.
template <class Gemm>
void by_kind(const PackedGemm& g) {
  const bool half = g.b->storage == WeightStorage::F16;
  if (g.k_offsets) {
    if (half) Gemm::template run<true, uint16_t>(g);
    else Gemm::template run<true, float>(g);
  } else {
    if (half) Gemm::template run<false, uint16_t>(g);
    else Gemm::template run<false, float>(g);
  }
}

}  // namespace

}  // namespace quenda::nn::detail
