// Portable kernels, weight packing and the one-time choice of the
// vectorised kernels.
#include "kernels.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cmath>
#include <cstring>

namespace quenda::nn::detail {

// Holds the plain-loop numeric kernels, packs weight matrices into panels, and chooses between the
// portable loops and the vectorised forms. Entry points such as sgemm and gemm_packed pick a
// function pointer on their first call, from CPU checks cached in statics, and return early on
// empty work. pack_weights settles whether a matrix is held in half or single precision, and
// gemm_packed reads that storage on each call to pick a matching kernel. The only state that
// changes later is the atomic half-precision switch and two counters.
bool cpu_has_avx2_fma() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

// Asks for F16C as well, so half_weights_native holds whenever this does and the AVX-512 kernel
// can be given half-precision weights.
bool cpu_has_avx512() {
#if defined(__x86_64__)
  // __builtin_cpu_supports also checks that the system saves the 512-bit
  // registers.
  static const bool has = cpu_has_avx2_fma() && cpu_has_f16c() && __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

bool cpu_has_f16c() {
#if defined(__x86_64__)
  // CPUID leaf 1, ECX bit 29: clang 14 (the fuzzing builds) does not know
  // "f16c" as a __builtin_cpu_supports feature.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A zero return means the CPU has no such leaf and the registers were not filled, so the bit
    // is looked at only after a success.
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return has;
#else
  return false;
#endif
}

// Strides count floats, not bytes. Taking p outside j walks a row of b and a row of c in memory
// order. c must not overlap a or b, since it is written while they are still being read.
void sgemm_portable(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                    float* c, size_t ldc, bool accumulate) {
  for (size_t i = 0; i < m; ++i) {
    float* ci = c + i * ldc;
    // Clears n values and not the whole stride, so whatever lies between n and ldc is left alone.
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

void sgemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
           size_t ldc, bool accumulate) {
  static const SgemmFn fn = choose_sgemm();
  if (m == 0 || n == 0) return;
  // A sum over no terms is zero: c is cleared, or left as it is when accumulating. The chosen
  // kernel is thus called only with nonzero sizes.
  if (k == 0) {
    if (!accumulate)
      for (size_t i = 0; i < m; ++i) std::memset(c + i * ldc, 0, n * sizeof(float));
    return;
  }
  fn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

// Stays finite at both ends: for x = -100 the exponential overflows to infinity and the result is
// 0, while a large positive x gives 1.
float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void apply_act_portable(float* x, size_t n, Act act) {
  switch (act) {
    case Act::None:
      return;
    case Act::Relu:
      // NaN fails the comparison, so it comes out as 0.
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

// Widest first: a CPU that passes the AVX-512 check also passes the AVX2 one, so the reverse order
// would never reach the AVX-512 kernel.
GemmFn choose_gemm() {
#if defined(__x86_64__)
  if (cpu_has_avx512()) return &gemm_packed_avx512;
  if (cpu_has_avx2_fma()) return &gemm_packed_avx2;
#endif
  return &gemm_packed_portable;
}
}  // namespace

void apply_act(float* x, size_t n, Act act) {
  static const ActFn fn = choose_act();
  if (act != Act::None && n) fn(x, n, act);
}

// Gives the half-precision pattern only when no bit is lost. 1.5 has e = 0 and mant 0x400000, so h
// is 15 << 10 | 0x200 = 0x3e00; 0.1f has low fraction bits set and is refused.
std::optional<uint16_t> float_to_half_exact(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exp = (bits >> 23) & 0xffu;
  const uint32_t mant = bits & 0x7fffffu;
  uint16_t h;
  if (exp == 0xff) {
    if (mant != 0) return std::nullopt;  // NaN
    // Infinity has an exact half-precision form and keeps its sign.
    h = static_cast<uint16_t>(sign | 0x7c00u);
  } else if (exp == 0) {
    if (mant != 0) return std::nullopt;  // below 2^-126: far below half's 2^-24
    h = sign;
  } else {
    const int e = static_cast<int>(exp) - 127;
    // Half precision reaches from 2^-24, its smallest subnormal, up to exponent 15; outside that
    // no pattern can be exact.
    if (e > 15 || e < -24) return std::nullopt;
    if (e >= -14) {
      // Normal in half precision: 10 of the 23 fraction bits survive.
      if (mant & 0x1fffu) return std::nullopt;
      h = static_cast<uint16_t>(sign | static_cast<uint32_t>(e + 15) << 10 | mant >> 13);
    } else {
      // Subnormal in half precision: (1.mant) * 2^e = m * 2^-24 with
      // m = (1.mant as an integer) >> (-e - 1), exact only if no bit drops.
      const uint32_t full = mant | 0x800000u;
      // For 2^-15 the shift is 14 and 0x800000 >> 14 = 512, and 512 * 2^-24 is 2^-15 again. For
      // 2^-24 the shift is 23 and the result is 1.
      const int shift = -e - 1;  // 14 .. 23
      if (full & ((1u << shift) - 1)) return std::nullopt;
      h = static_cast<uint16_t>(sign | full >> shift);
    }
  }
  // Belt and braces: the pattern must widen back to the very same bits.
  const float back = half_to_float(h);
  if (std::memcmp(&back, &x, 4) != 0) return std::nullopt;
  return h;
}

namespace {
// Read when weights are packed, so a change affects later packing and not matrices already packed.
// Relaxed order is enough, as no other data is published through the flag.
std::atomic<bool> g_half_allowed{true};
// Count weights, k * n for each packed matrix, without the padding.
std::atomic<uint64_t> g_packed_f32{0}, g_packed_f16{0};

// Whether the kernels gemm_packed picks read half-precision weights without
// falling back to the portable loops: the AVX2 ones need F16C for that.
bool half_weights_native() {
#if defined(__x86_64__)
  if (cpu_has_avx2_fma()) return cpu_has_f16c();
#endif
  // Without AVX2 the portable loops run anyway and widen the values themselves, so half storage
  // costs no change of kernel.
  return true;
}
}  // namespace

void set_half_weights_allowed(bool allowed) { g_half_allowed.store(allowed, std::memory_order_relaxed); }
bool half_weights_allowed() { return g_half_allowed.load(std::memory_order_relaxed); }

// The two loads are separate, so the pair is not one snapshot if another thread is packing.
PackCounts pack_counts() {
  return PackCounts{g_packed_f32.load(std::memory_order_relaxed),
                    g_packed_f16.load(std::memory_order_relaxed)};
}

// F16 is only a request here: the overload below still keeps single precision when a value does
// not fit.
PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride) {
  const bool half = half_weights_allowed() && half_weights_native();
  return pack_weights(b, k, n, k_stride, n_stride, half ? WeightStorage::F16 : WeightStorage::F32);
}

// Column c goes to panel c / kPanel, where each kk holds kPanel neighbouring columns. With a
// kPanel of 16 and k = 3, row 1 of column 18 lands at (1 * 3 + 1) * 16 + 2 = 66. The two strides
// let the source be row-major (k_stride n, n_stride 1) or transposed.
PackedWeights pack_weights(const float* b, size_t k, size_t n, size_t k_stride, size_t n_stride,
                           WeightStorage storage) {
  PackedWeights w;
  w.k = k;
  w.n = n;
  // The zeros left in the last panel pad columns past n. Zero is exact in half precision, so
  // padding cannot force single precision.
  w.data.assign(w.panels() * k * kPanel, 0.0f);
  for (size_t p = 0; p < w.panels(); ++p)
    for (size_t kk = 0; kk < k; ++kk)
      for (size_t j = 0; j < kPanel && p * kPanel + j < n; ++j)
        w.data[(p * k + kk) * kPanel + j] = b[kk * k_stride + (p * kPanel + j) * n_stride];
  if (storage == WeightStorage::F16) {
    // All or nothing: one value that half precision cannot hold keeps the
    // whole tensor in single precision.
    std::vector<uint16_t> half(w.data.size());
    bool exact = true;
    for (size_t i = 0; i < half.size() && exact; ++i) {
      const auto h = float_to_half_exact(w.data[i]);
      exact = h.has_value();
      if (exact) half[i] = *h;
    }
    // storage changes together with the buffers: after this only half holds values, and a reader
    // must look at storage first.
    if (exact) {
      w.storage = WeightStorage::F16;
      w.half = std::move(half);
      w.data = {};
    }
  }
  (w.storage == WeightStorage::F16 ? g_packed_f16 : g_packed_f32).fetch_add(k * n, std::memory_order_relaxed);
  return w;
}

namespace {
template <class W>
float widen(W v) {
  if constexpr (std::is_same_v<W, uint16_t>) return half_to_float(v);
  else return v;
}

// W must match the storage of g.b. The activation is applied last, to the sum with bias and the
// old y included, so a result accumulated over several calls should have its activation in the
// final one only.
template <class W>
void gemm_packed_portable_as(const PackedGemm& g) {
  const PackedWeights& b = *g.b;
  for (size_t r = 0; r < g.rows; ++r) {
    const float* ar = g.a + static_cast<ptrdiff_t>(r) * g.a_row;
    for (size_t j = 0; j < b.n; ++j) {
      // Points at column j within its panel; the next k of the same column lies kPanel values
      // further on.
      const W* bj = b.panel_as<W>(j / kPanel) + j % kPanel;
      float s = 0.0f;
      for (size_t kk = 0; kk < b.k; ++kk)
        s += ar[g.k_offsets ? g.k_offsets[kk] : static_cast<int32_t>(kk)] * widen(bj[kk * kPanel]);
      float* y = g.y + static_cast<ptrdiff_t>(r) * g.y_row + static_cast<ptrdiff_t>(j) * g.y_col;
      float v = s + (g.bias ? g.bias[j] : 0.0f) + (g.accumulate ? *y : 0.0f);
      apply_act_portable(&v, 1, g.act);
      *y = v;
    }
  }
}
}  // namespace

void gemm_packed_portable(const PackedGemm& g) {
  if (g.b->storage == WeightStorage::F16) gemm_packed_portable_as<uint16_t>(g);
  else gemm_packed_portable_as<float>(g);
}

// Each output row i has k weights, and weight kk reads x from offsets[kk] onwards. With offsets 0
// and 2, y[j] = w[0] * x[j] + w[1] * x[j + 2], so x must be readable up to offsets[kk] + n - 1.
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

namespace {

// A kernel's AVX2 form on a CPU with AVX2 and FMA, else its portable one
// (where the build has no x86 kernels, QUENDA_AVX2 names none).
template <class Arg>
using KernelFn = void (*)(const Arg&);
template <class Arg>
KernelFn<Arg> avx2_or(KernelFn<Arg> avx2, KernelFn<Arg> portable) {
  return avx2 != nullptr && cpu_has_avx2_fma() ? avx2 : portable;
}
#if defined(__x86_64__)
// Keeps the AVX2 names out of builds for other processors, where avx2_or gets a null pointer and
// takes the portable form.
#define QUENDA_AVX2(fn) &fn
#else
#define QUENDA_AVX2(fn) nullptr
#endif

}  // namespace

void shifted_dot(const ShiftedDot& d) {
  static const auto fn = avx2_or<ShiftedDot>(QUENDA_AVX2(shifted_dot_avx2), &shifted_dot_portable);
  if (d.m && d.n) fn(d);
}

// A step of 0 repeats a single value: with a = 2 at step 0 and b = 1, 3 at step 1, Mul gives 2, 6.
void elementwise_portable(const Elementwise& e) {
  const float* a = e.a;
  const float* b = e.b;
  float* y = e.y;
  const size_t sa = e.a_step, sb = e.b_step;
  switch (e.kind) {
    case BinaryKind::Add:
      for (size_t j = 0; j < e.n; ++j) y[j] = a[j * sa] + b[j * sb];
      return;
    case BinaryKind::Mul:
      for (size_t j = 0; j < e.n; ++j) y[j] = a[j * sa] * b[j * sb];
      return;
    case BinaryKind::Sub:
      for (size_t j = 0; j < e.n; ++j) y[j] = a[j * sa] - b[j * sb];
      return;
    case BinaryKind::Div:
      for (size_t j = 0; j < e.n; ++j) y[j] = a[j * sa] / b[j * sb];
      return;
  }
}

void elementwise(const Elementwise& e) {
  static const auto fn = avx2_or<Elementwise>(QUENDA_AVX2(elementwise_avx2), &elementwise_portable);
  if (e.n) fn(e);
}

// starts holds rows + 1 entries, and row j adds the sources from starts[j] up to but not including
// starts[j + 1]. With starts 0, 2, 2 the first row sums two sources and the second has none, so it
// is just the bias or zero.
void gather_sum_portable(const GatherSum& g) {
  for (size_t j = 0; j < g.rows; ++j)
    for (size_t i = 0; i < g.width; ++i) {
      float sum = g.bias ? g.bias[i] : 0.0f;
      for (int32_t e = g.starts[j]; e < g.starts[j + 1]; ++e)
        sum += g.x[g.from[e] + static_cast<ptrdiff_t>(i)];
      g.y[static_cast<ptrdiff_t>(j) * g.y_row + static_cast<ptrdiff_t>(i) * g.y_col] = sum;
    }
}

void gather_sum(const GatherSum& g) {
  static const auto fn = avx2_or<GatherSum>(QUENDA_AVX2(gather_sum_avx2), &gather_sum_portable);
  if (g.rows && g.width) fn(g);
}

void gemm_packed(const PackedGemm& g) {
  // Must be declared before fn_half, which copies it.
  static const GemmFn fn = choose_gemm();
  // Half-precision weights forced on a CPU whose vector kernels cannot widen
  // them (tests do that) take the portable loops.
  static const GemmFn fn_half = half_weights_native() ? fn : &gemm_packed_portable;
  // A k of zero is not turned away here, because the outputs must still receive their bias and
  // activation.
  if (g.rows == 0 || g.b->n == 0) return;
  (g.b->storage == WeightStorage::F16 ? fn_half : fn)(g);
}

}  // namespace quenda::nn::detail
