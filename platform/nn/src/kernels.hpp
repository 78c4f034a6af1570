// Numeric kernels shared by the operators: a row-major single-precision
// matrix product, a product against weights packed once at plan time (in
// single or half precision), the activations fused after them, element-wise
// arithmetic and the gathered sums of transposed convolutions. Each picks its
// implementation once, at first use: AVX2 with FMA when the CPU has both
// (AVX-512 for the packed product where the CPU has it), else the portable
// loops (which stay callable, so tests can hold the two against each other).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quenda::nn::detail {

enum class Act : uint8_t { None, Relu, Sigmoid, Tanh };

// C[M,N] = (accumulate ? C : 0) + A[M,K] * B[K,N]; leading dimensions in
// elements. Row-major throughout.
using SgemmFn = void (*)(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                         float* c, size_t ldc, bool accumulate);

void sgemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
           size_t ldc, bool accumulate);
void sgemm_portable(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                    float* c, size_t ldc, bool accumulate);
#if defined(__x86_64__)
void sgemm_avx2(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                float* c, size_t ldc, bool accumulate);
#endif
bool cpu_has_avx2_fma();
// AVX-512 Foundation usable (CPU and operating system), beside AVX2 with FMA
// and F16C: the packed products then take 16 columns per register.
bool cpu_has_avx512();
// F16C (vcvtph2ps), which the AVX2 kernels need for half-precision weights.
bool cpu_has_f16c();

// ---- Products against packed weights ----
//
// Weights B[K, N] are packed once into panels of kPanel columns: panel p holds
// columns p*kPanel .. p*kPanel+kPanel-1, the columns past N zero. A product
// works on a few panels at once (more for fewer rows), and the panels it takes
// together are stored together, as a group: row kk of the group is row kk of
// its first panel (kPanel values), then of its second, and so on. A product
// then reads each group from start to end as one stream, whatever the layout
// the weights came in.
//
// A product of one row against its weights (a recurrent step, a linear layer
// on one frame) reads every weight once per run and does one multiply-add
// with it, so it is bound by how fast the weights come from memory, not by
// arithmetic; in live use they come from main memory, since the other
// programs that run between two frames push them out of the caches. Memory
// streams one sequence of addresses far faster than several interleaved ones
// (on this project's test machine, reading 5 MB from memory as four
// interleaved streams took twice as long as reading it as one), hence the
// groups.
//
// Weights whose every value is exactly a half-precision (IEEE binary16)
// number, as trained checkpoints saved in half precision are, are therefore
// kept as 16-bit values and widened to single precision in registers as they
// are read: the same products and sums in the same order, so the same results
// to the bit, from half the bytes. Any other weights stay single precision, so
// no model loses precision.
inline constexpr size_t kPanel = 16;

enum class WeightStorage : uint8_t {
  F32,  // single precision
  F16,  // half precision, widened on reading (only where exact)
};

// The packed values of a network's weights are placed one after the other,
// in the order the plan packs them (the order its steps run), in regions of
// memory aligned to 2 MiB that the system is asked to back with huge pages:
// a hop that finds no weight in the caches then streams them from memory
// without a page-table walk every 4 KiB, and the prefetches of one product
// run on into the weights of the next. A region is freed when the last
// weights placed in it go.
struct PackedWeights {
  size_t k = 0, n = 0;
  size_t group = 1;  // panels per group; the last group may hold fewer
  WeightStorage storage = WeightStorage::F32;
  // panels() * k * kPanel values: floats (F32) or binary16 bit patterns (F16).
  std::shared_ptr<const std::byte> values;
  size_t panels() const { return (n + kPanel - 1) / kPanel; }
  size_t value_count() const { return panels() * k * kPanel; }
  // The panels of the group that holds panel p: [group_first(p), group_end(p)).
  size_t group_first(size_t p) const { return p / group * group; }
  size_t group_end(size_t p) const { return std::min(group_first(p) + group, panels()); }
  // Values from row kk to row kk + 1 of panel p (its group's width).
  size_t step(size_t p) const { return (group_end(p) - group_first(p)) * kPanel; }
  // Where row 0 of panel p starts, in values.
  size_t panel_offset(size_t p) const { return group_first(p) * k * kPanel + (p - group_first(p)) * kPanel; }
  const float* panel(size_t p) const {
    return reinterpret_cast<const float*>(values.get()) + panel_offset(p);
  }
  const uint16_t* half_panel(size_t p) const {
    return reinterpret_cast<const uint16_t*>(values.get()) + panel_offset(p);
  }
  // Panel p as W = float (F32) or uint16_t (F16).
  template <class W>
  const W* panel_as(size_t p) const {
    if constexpr (std::is_same_v<W, uint16_t>) return half_panel(p);
    else return panel(p);
  }
};

// The single-precision value of a binary16 bit pattern (always exact).
inline float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24, exact in single precision.
    const float v = static_cast<float>(mant) * 0x1p-24f;
    std::memcpy(&bits, &v, 4);
    bits |= sign;
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity or NaN
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);  // rebias 15 -> 127
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The binary16 pattern of `x` when `x` is exactly a half-precision number,
// else nothing. NaNs never count as exact: widening may change their payload.
std::optional<uint16_t> float_to_half_exact(float x);

// Whether pack_weights may choose F16 storage: on by default, off to compare
// the two storages (tests). Takes effect for weights packed afterwards; plans
// pack when they are created.
void set_half_weights_allowed(bool allowed);
bool half_weights_allowed();

// Totals of weight values packed so far in this process, by storage.
struct PackCounts {
  uint64_t f32_values = 0, f16_values = 0;
};
PackCounts pack_counts();

// Panels per group for the weights of a product of `rows` rows: the panels
// the vector kernels take together for that many rows. Any group width gives
// the same results; this one lets the product read its weights in order.
size_t panel_group(size_t rows);

// Packs B where element (k, n) is at b[k * k_stride + n * n_stride], `group`
// panels to a group: as F16 when half storage is allowed, the CPU's kernels
// can widen it and every value of B is exact in half precision, else as F32.
// `storage` forces a choice (F16 still falls back to F32 for values that are
// not exact).
PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride,
                           size_t group = 1);
PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride,
                           WeightStorage storage, size_t group = 1);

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
void gemm_packed_avx512(const PackedGemm& g);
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

// Element-wise arithmetic on single-precision values, one operation per
// element, so the vector and portable forms give the same results to the bit:
//   y[j] = a[j * a_step] OP b[j * b_step], j < n, with steps 0 (a broadcast
// value) or 1. y may be a or b.
enum class BinaryKind : uint8_t { Add, Mul, Sub, Div };
struct Elementwise {
  BinaryKind kind = BinaryKind::Add;
  const float* a = nullptr;
  const float* b = nullptr;
  float* y = nullptr;
  size_t n = 0;
  size_t a_step = 1, b_step = 1;  // 0 or 1
};

void elementwise(const Elementwise& e);
void elementwise_portable(const Elementwise& e);
#if defined(__x86_64__)
void elementwise_avx2(const Elementwise& e);
#endif

// Sums of gathered rows, for the outputs of a transposed convolution: for
// j < rows, i < width,
//   y[j*y_row + i*y_col] = (bias ? bias[i] : 0) + x[from[e] + i] + ...
// over e = starts[j] .. starts[j+1]-1, added in that order (so every
// implementation gives the same results to the bit). Each x[from[e] ..] is a
// row of `width` contiguous values.
struct GatherSum {
  size_t rows = 0, width = 0;
  const float* x = nullptr;
  const int32_t* starts = nullptr;  // rows + 1 entries
  const int32_t* from = nullptr;    // starts[rows] entries
  const float* bias = nullptr;      // width entries, or null
  float* y = nullptr;
  ptrdiff_t y_row = 0, y_col = 1;
};

void gather_sum(const GatherSum& g);
void gather_sum_portable(const GatherSum& g);
#if defined(__x86_64__)
void gather_sum_avx2(const GatherSum& g);
#endif

// x[i] = act(x[i]) over n values.
void apply_act(float* x, size_t n, Act act);
void apply_act_portable(float* x, size_t n, Act act);
#if defined(__x86_64__)
void apply_act_avx2(float* x, size_t n, Act act);
#endif
float sigmoidf(float x);

}  // namespace quenda::nn::detail
