// The vectorised kernels against the portable ones on random data, and the
// convolutions over weights packed at plan time against the same
// convolutions with their weights given at run time (a separate, simpler
// path that ONNX's own conformance cases check).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kernels.hpp"
#include "ops.hpp"
#include "test_util.hpp"

namespace quenda::nn {
namespace {

using detail::Act;

using testing::random_values;

// |a - b| <= abs + rel * |b|, element by element.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double abs, double rel,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], abs + rel * std::fabs(want[i])) << what << " element " << i;
}

bool have_avx2() {
#if defined(__x86_64__)
  return detail::cpu_has_avx2_fma();
#else
  return false;
#endif
}

#if defined(__x86_64__)

struct GemmCase {
  size_t rows, k, n;
  bool offsets, strided_out, accumulate, bias;
  Act act;
};

// Row counts around the 6-row blocks and the 1..5-row tails, column counts
// around the 16-wide panels and the 4-panel groups, odd depths.
const GemmCase kGemmCases[] = {
    {1, 1, 1, false, false, false, false, Act::None},    {1, 7, 5, false, false, false, true, Act::Relu},
    {1, 256, 768, false, false, false, true, Act::None}, {1, 33, 100, false, false, true, true, Act::Sigmoid},
    {2, 19, 35, true, false, false, true, Act::Tanh},    {3, 64, 48, false, true, false, false, Act::None},
    {4, 5, 16, true, true, true, true, Act::Relu},       {5, 12, 17, false, false, false, true, Act::None},
    {6, 64, 64, true, true, false, true, Act::Relu},     {7, 3, 1, true, true, false, true, Act::Sigmoid},
    {13, 130, 33, true, false, true, false, Act::Tanh},  {32, 192, 10, true, true, false, true, Act::None},
    {96, 128, 64, true, true, false, true, Act::Relu},   {17, 1, 129, false, false, false, true, Act::None},
};

// Case c's product over A (rows a_row apart), its offset table, packed
// weights and bias, with the output's layout (rows apart, or columns apart
// for strided_out); the caller points y at its output.
detail::PackedGemm product_of(const GemmCase& c, const std::vector<float>& a, ptrdiff_t a_row,
                              const std::vector<int32_t>& offsets, const detail::PackedWeights& pw,
                              const std::vector<float>& bias) {
  detail::PackedGemm g;
  g.rows = c.rows;
  g.a = a.data();
  g.k_offsets = c.offsets ? offsets.data() : nullptr;
  g.a_row = a_row;
  g.b = &pw;
  g.bias = c.bias ? bias.data() : nullptr;
  g.y_row = c.strided_out ? 1 : static_cast<ptrdiff_t>(c.n) + 1;
  g.y_col = c.strided_out ? static_cast<ptrdiff_t>(c.rows) + 2 : 1;
  g.accumulate = c.accumulate;
  g.act = c.act;
  return g;
}

TEST(Kernels, PackedProductMatchesPortable) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  uint32_t seed = 1;
  for (const GemmCase& c : kGemmCases) {
    const std::string what =
        "rows " + std::to_string(c.rows) + " k " + std::to_string(c.k) + " n " + std::to_string(c.n);
    // A with gaps between rows and, with offsets, taps read out of order.
    const ptrdiff_t a_row = static_cast<ptrdiff_t>(c.k) + 3;
    std::vector<float> a = random_values(c.rows * static_cast<size_t>(a_row) + c.k + 8, seed++);
    std::vector<int32_t> offsets(c.k);
    for (size_t i = 0; i < c.k; ++i) offsets[i] = static_cast<int32_t>((i * 7) % c.k);
    // B given column-major with padding, to exercise the packing strides.
    std::vector<float> b = random_values(c.n * (c.k + 2), seed++);
    detail::PackedWeights pw = detail::pack_weights(b.data(), c.k, c.n, 1, c.k + 2);
    std::vector<float> bias = random_values(c.n, seed++);
    const size_t y_len = c.rows * c.n * 3 + 16;
    std::vector<float> y0 = random_values(y_len, seed++);
    std::vector<float> y_fast = y0, y_ref = y0;

    detail::PackedGemm g = product_of(c, a, a_row, offsets, pw, bias);
    const ptrdiff_t y_row = g.y_row, y_col = g.y_col;
    g.y = y_fast.data();
    detail::gemm_packed_avx2(g);
    g.y = y_ref.data();
    detail::gemm_packed_portable(g);
    // Sums of up to 256 products of values in [-1, 1]: float rounding in a
    // different order stays far below 1e-4.
    expect_close(y_fast, y_ref, 1e-4, 1e-5, what);

    // The portable result against a plain double-precision evaluation, so
    // both are held to the definition and not only to each other.
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t j = 0; j < c.n; ++j) {
        double s = c.bias ? bias[j] : 0.0;
        for (size_t kk = 0; kk < c.k; ++kk)
          s += static_cast<double>(a[r * static_cast<size_t>(a_row) + (c.offsets ? offsets[kk] : kk)]) *
               b[j * (c.k + 2) + kk];
        const size_t at = r * static_cast<size_t>(y_row) + j * static_cast<size_t>(y_col);
        if (c.accumulate) s += y0[at];
        if (c.act == Act::Relu) s = s > 0 ? s : 0;
        if (c.act == Act::Sigmoid) s = 1.0 / (1.0 + std::exp(-s));
        if (c.act == Act::Tanh) s = std::tanh(s);
        ASSERT_NEAR(y_ref[at], s, 1e-4 + 1e-5 * std::fabs(s)) << what << " row " << r << " col " << j;
      }
    // Nothing outside the output's places is written.
    std::vector<bool> inside(y_len, false);
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t j = 0; j < c.n; ++j)
        inside[r * static_cast<size_t>(y_row) + j * static_cast<size_t>(y_col)] = true;
    for (size_t i = 0; i < y_len; ++i) {
      if (!inside[i]) {
        ASSERT_EQ(y_fast[i], y0[i]) << what << " wrote outside its output at " << i;
      }
    }
  }
}

// The AVX-512 product against the AVX2 one, to the bit: the same sums in the
// same order, over both weight storages. Row counts around its 8-row blocks
// (over pairs of panels and a last single one) and its 6- and 1..5-row tails, outputs laid out by row and by column (the
// transposed store of 8-row blocks), each activation, with and without bias
// and accumulation.
TEST(Kernels, Avx512ProductIsTheAvx2ProductToTheBit) {
  if (!detail::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  const GemmCase cases[] = {
      {1, 256, 768, false, false, false, true, Act::None},
      {1, 9, 33, false, false, true, true, Act::Sigmoid},
      {1, 64, 960, false, false, false, true, Act::Relu},
      {2, 19, 35, true, false, false, true, Act::Tanh},
      {7, 13, 20, true, true, false, true, Act::Relu},
      {8, 192, 64, true, true, false, true, Act::Relu},
      {8, 6, 10, true, true, false, true, Act::Tanh},
      {8, 5, 17, true, true, true, true, Act::Sigmoid},
      {14, 64, 256, true, false, false, false, Act::None},
      {15, 3, 31, true, true, false, false, Act::None},
      {16, 64, 64, false, true, false, true, Act::Sigmoid},
      {96, 6, 64, true, true, false, true, Act::Relu},
      {21, 40, 129, false, false, true, true, Act::Tanh},
      {24, 9, 40, true, true, false, true, Act::Relu},
  };
  uint32_t seed = 90;
  for (const GemmCase& c : cases) {
    for (bool half : {false, true}) {
      const std::string what = std::string(half ? "half" : "single") + " rows " + std::to_string(c.rows) +
                               " k " + std::to_string(c.k) + " n " + std::to_string(c.n);
      const ptrdiff_t a_row = static_cast<ptrdiff_t>(c.k) + 3;
      std::vector<float> a = random_values(c.rows * static_cast<size_t>(a_row) + c.k + 8, seed++);
      std::vector<int32_t> offsets(c.k);
      for (size_t i = 0; i < c.k; ++i) offsets[i] = static_cast<int32_t>((i * 5) % c.k);
      // Multiples of 2^-10 in [-1, 1] are exact in half precision.
      std::vector<float> b = random_values(c.n * c.k, seed++);
      if (half)
        for (float& v : b) v = std::round(v * 1024.0f) / 1024.0f;
      detail::PackedWeights pw = detail::pack_weights(
          b.data(), c.k, c.n, c.n, 1, half ? detail::WeightStorage::F16 : detail::WeightStorage::F32);
      ASSERT_EQ(pw.storage, half ? detail::WeightStorage::F16 : detail::WeightStorage::F32) << what;
      std::vector<float> bias = random_values(c.n, seed++);
      std::vector<float> y0 = random_values(c.rows * c.n * 3 + 16, seed++);
      std::vector<float> y512 = y0, y256 = y0;
      detail::PackedGemm g = product_of(c, a, a_row, offsets, pw, bias);
      g.y = y512.data();
      detail::gemm_packed_avx512(g);
      g.y = y256.data();
      detail::gemm_packed_avx2(g);
      for (size_t i = 0; i < y0.size(); ++i) {
        uint32_t u512, u256;
        std::memcpy(&u512, &y512[i], 4);
        std::memcpy(&u256, &y256[i], 4);
        ASSERT_EQ(u512, u256) << what << " at " << i;
      }
    }
  }
}

TEST(Kernels, ShiftedDotMatchesPortable) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  // Weight rows around the 4-row blocks, positions around the 16-wide
  // blocks and their masked tails.
  const size_t shapes[][3] = {{1, 32, 192}, {1, 1, 1},  {2, 15, 7},  {3, 16, 9},
                              {4, 17, 64},  {5, 40, 3}, {7, 96, 130}};
  uint32_t seed = 50;
  for (const auto& sh : shapes) {
    const size_t m = sh[0], n = sh[1], k = sh[2];
    const std::string what = "m " + std::to_string(m) + " n " + std::to_string(n) + " k " + std::to_string(k);
    auto w = random_values(m * k, seed++);
    auto bias = random_values(m, seed++);
    // Taps read windows of x at scattered offsets, as a padded input does.
    std::vector<int32_t> offsets(k);
    for (size_t i = 0; i < k; ++i) offsets[i] = static_cast<int32_t>((i * 37) % (3 * k + 1));
    auto x = random_values(3 * k + 1 + n + 16, seed++);
    const ptrdiff_t y_row = static_cast<ptrdiff_t>(n) + 5;
    for (Act act : {Act::None, Act::Relu, Act::Tanh}) {
      auto y0 = random_values(m * static_cast<size_t>(y_row) + 8, seed++);
      auto fast = y0, ref = y0;
      detail::ShiftedDot d;
      d.m = m;
      d.n = n;
      d.k = k;
      d.w = w.data();
      d.x = x.data();
      d.offsets = offsets.data();
      d.bias = act == Act::Relu ? nullptr : bias.data();
      d.y_row = y_row;
      d.act = act;
      d.y = fast.data();
      detail::shifted_dot_avx2(d);
      d.y = ref.data();
      detail::shifted_dot_portable(d);
      expect_close(fast, ref, 1e-4, 1e-5, what);
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
          double s = d.bias ? bias[i] : 0.0;
          for (size_t kk = 0; kk < k; ++kk) s += static_cast<double>(w[i * k + kk]) * x[offsets[kk] + j];
          if (act == Act::Relu) s = s > 0 ? s : 0;
          if (act == Act::Tanh) s = std::tanh(s);
          ASSERT_NEAR(ref[i * static_cast<size_t>(y_row) + j], s, 1e-4 + 1e-5 * std::fabs(s)) << what;
        }
        // The gap between rows stays untouched.
        for (size_t j = n; j < static_cast<size_t>(y_row) && i * static_cast<size_t>(y_row) + j < y0.size();
             ++j)
          ASSERT_EQ(fast[i * static_cast<size_t>(y_row) + j], y0[i * static_cast<size_t>(y_row) + j]) << what;
      }
    }
  }
}

TEST(Kernels, SgemmMatchesPortable) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  const size_t shapes[][3] = {{1, 1, 1},  {1, 40, 33},  {3, 17, 9},  {4, 16, 64},
                              {5, 31, 7}, {9, 100, 47}, {64, 8, 384}};
  uint32_t seed = 100;
  for (const auto& s : shapes) {
    const size_t m = s[0], n = s[1], k = s[2];
    auto a = random_values(m * (k + 1), seed++);
    auto b = random_values(k * (n + 2), seed++);
    for (bool acc : {false, true}) {
      auto c0 = random_values(m * (n + 3), seed++);
      auto fast = c0, ref = c0;
      detail::sgemm_avx2(m, n, k, a.data(), k + 1, b.data(), n + 2, fast.data(), n + 3, acc);
      detail::sgemm_portable(m, n, k, a.data(), k + 1, b.data(), n + 2, ref.data(), n + 3, acc);
      expect_close(fast, ref, 1e-4, 1e-5,
                   "sgemm " + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    }
  }
}

TEST(Kernels, ActivationsMatchPortable) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  // Dense values where the approximations change branch (|x| near 0.625 for
  // tanh), the saturated ranges, the clamps of the exponential, and 13
  // values so that the masked tail runs.
  std::vector<float> x;
  for (float v = -20.0f; v <= 20.0f; v += 0.01f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 0.6249f, 0.625f, 0.6251f, -0.625f, 87.0f, -87.0f, 88.5f, -88.5f,
                  100.0f, -100.0f, 1e30f, -1e30f})
    x.push_back(v);
  for (size_t tail : {x.size(), size_t{13}}) {
    std::vector<float> in(x.begin(), x.begin() + static_cast<long>(tail));
    for (Act act : {Act::Relu, Act::Sigmoid, Act::Tanh}) {
      auto fast = in, ref = in;
      detail::apply_act_avx2(fast.data(), fast.size(), act);
      detail::apply_act_portable(ref.data(), ref.size(), act);
      for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_FALSE(std::isnan(fast[i])) << "x " << in[i];
        // Sigmoid and tanh in [-1, 1]: 2e-7 absolute is about 2 ulp at 1,
        // and relative 1e-5 near 0 where the values are small.
        ASSERT_NEAR(fast[i], ref[i], 2e-7 + 1e-5 * std::fabs(ref[i]))
            << "act " << static_cast<int>(act) << " x " << in[i];
      }
    }
  }
  // NaN stays NaN through sigmoid and tanh, as in the portable path.
  for (Act act : {Act::Sigmoid, Act::Tanh}) {
    float v[9] = {NAN, 1, 2, 3, 4, 5, 6, 7, NAN};
    detail::apply_act_avx2(v, 9, act);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[8])) << static_cast<int>(act);
  }
}

// The two forms of an element-wise kernel do one operation per element, so
// they must agree to the bit (the denoiser's output depends on it).
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
        << what << " element " << i << ": " << got[i] << " against " << want[i];
}

TEST(Kernels, ElementwiseIsThePortableArithmeticToTheBit) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  using detail::BinaryKind;
  uint32_t seed = 300;
  for (BinaryKind kind : {BinaryKind::Add, BinaryKind::Mul, BinaryKind::Sub, BinaryKind::Div})
    // Lengths around the 8-wide vectors and their masked tails.
    for (size_t n : {1, 7, 8, 9, 16, 23, 100})
      // Steps: both contiguous, either one broadcast.
      for (auto [sa, sb] : {std::pair<size_t, size_t>{1, 1}, {0, 1}, {1, 0}})
        for (bool in_place : {false, true}) {
          const std::string what = "kind " + std::to_string(static_cast<int>(kind)) + " n " +
                                   std::to_string(n) + " steps " + std::to_string(sa) + "," +
                                   std::to_string(sb) + (in_place ? " in place" : "");
          auto a = random_values(n, seed++);
          auto b = random_values(n, seed++);
          a[0] = 0.0f;  // 0 / x, and x / 0 where b broadcasts
          if (n > 3) b[3] = -0.0f;
          auto y0 = random_values(n + 3, seed++);
          detail::Elementwise e;
          e.kind = kind;
          e.n = n;
          e.a_step = sa;
          e.b_step = sb;
          auto fast_a = a, ref_a = a;
          auto fast = y0, ref = y0;
          e.b = b.data();
          e.a = fast_a.data();
          e.y = in_place && sa == 1 ? fast_a.data() : fast.data();
          detail::elementwise_avx2(e);
          e.a = ref_a.data();
          e.y = in_place && sa == 1 ? ref_a.data() : ref.data();
          detail::elementwise_portable(e);
          expect_same_bits(fast, ref, what);
          expect_same_bits(fast_a, ref_a, what);
          // The portable form against the arithmetic itself; nothing past n.
          const auto& out = in_place && sa == 1 ? ref_a : ref;
          for (size_t j = 0; j < n; ++j) {
            const float x = a[j * sa], z = b[j * sb];
            const float want = kind == BinaryKind::Add   ? x + z
                               : kind == BinaryKind::Mul ? x * z
                               : kind == BinaryKind::Sub ? x - z
                                                         : x / z;
            ASSERT_EQ(std::memcmp(&out[j], &want, sizeof(float)), 0) << what << " element " << j;
          }
          for (size_t j = n; j < fast.size(); ++j) ASSERT_EQ(fast[j], y0[j]) << what;
        }
}

TEST(Kernels, GatherSumIsThePortableSumToTheBit) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 with FMA on this CPU";
  uint32_t seed = 400;
  // Widths around the 8-wide vectors; outputs laid out by rows or by columns.
  for (size_t width : {1, 5, 8, 13, 16, 64})
    for (bool by_columns : {false, true})
      for (bool bias : {false, true}) {
        const std::string what = "width " + std::to_string(width) +
                                 (by_columns ? " by columns" : " by rows") + (bias ? " with bias" : "");
        const size_t rows = 11, sources = 9;
        // x holds `sources` rows of `width` values, `width + 3` apart; each
        // output sums 0 to 3 of them, some twice, in no particular order.
        auto x = random_values(sources * (width + 3), seed++);
        std::vector<int32_t> starts{0}, from;
        std::mt19937 rng(seed++);
        for (size_t j = 0; j < rows; ++j) {
          const size_t count = j == 0 ? 0 : rng() % 4;
          for (size_t e = 0; e < count; ++e)
            from.push_back(static_cast<int32_t>((rng() % sources) * (width + 3)));
          starts.push_back(static_cast<int32_t>(from.size()));
        }
        auto b = random_values(width, seed++);
        detail::GatherSum g;
        g.rows = rows;
        g.width = width;
        g.x = x.data();
        g.starts = starts.data();
        g.from = from.data();
        g.bias = bias ? b.data() : nullptr;
        g.y_row = by_columns ? 1 : static_cast<ptrdiff_t>(width) + 2;
        g.y_col = by_columns ? static_cast<ptrdiff_t>(rows) + 1 : 1;
        auto y0 = random_values(by_columns ? width * (rows + 1) : rows * (width + 2), seed++);
        auto fast = y0, ref = y0;
        g.y = fast.data();
        detail::gather_sum_avx2(g);
        g.y = ref.data();
        detail::gather_sum_portable(g);
        expect_same_bits(fast, ref, what);
        // The portable sum against the sums themselves, and the gaps kept.
        for (size_t j = 0; j < rows; ++j)
          for (size_t i = 0; i < width; ++i) {
            float want = bias ? b[i] : 0.0f;
            for (int32_t e = starts[j]; e < starts[j + 1]; ++e) want += x[static_cast<size_t>(from[e]) + i];
            const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(j) * g.y_row +
                                                  static_cast<ptrdiff_t>(i) * g.y_col);
            ASSERT_EQ(ref[at], want) << what << " output " << j << ", " << i;
            y0[at] = fast[at];
          }
        expect_same_bits(fast, y0, what + ", outside the outputs");
      }
}

#endif  // __x86_64__

// ---- Convolutions over packed weights against run-time weights ----

struct ConvCase {
  const char* name;
  bool transpose;
  std::vector<int64_t> x;  // input shape [N, C, spatial...]
  int64_t m;               // output channels
  std::vector<int64_t> kernel, strides, dilations, pads, output_padding;
  int64_t group;
  Act act;
};

const ConvCase kConvCases[] = {
    {"pointwise", false, {1, 64, 1, 32}, 64, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, {0, 0}, 1, Act::None},
    {"time window, freq pad",
     false,
     {1, 64, 2, 16},
     64,
     {2, 3},
     {1, 2},
     {1, 1},
     {0, 1, 0, 1},
     {0, 0},
     1,
     Act::Relu},
    {"first layer", false, {1, 1, 3, 32}, 64, {3, 3}, {1, 1}, {1, 1}, {0, 1, 0, 1}, {0, 0}, 1, Act::Relu},
    {"stride 4, narrow out",
     false,
     {1, 64, 1, 96},
     16,
     {1, 5},
     {1, 4},
     {1, 1},
     {0, 2, 0, 2},
     {0, 0},
     1,
     Act::Relu},
    {"one output channel",
     false,
     {1, 64, 1, 32},
     1,
     {1, 3},
     {1, 1},
     {1, 1},
     {0, 1, 0, 1},
     {0, 0},
     1,
     Act::Sigmoid},
    {"grouped", false, {2, 12, 3, 9}, 6, {2, 3}, {1, 1}, {1, 2}, {1, 0, 0, 2}, {0, 0}, 3, Act::Tanh},
    {"depthwise strided",
     false,
     {1, 8, 2, 17},
     8,
     {2, 3},
     {1, 2},
     {1, 1},
     {0, 1, 0, 1},
     {0, 0},
     8,
     Act::None},
    {"depthwise x2", false, {1, 4, 1, 11}, 8, {1, 3}, {1, 1}, {1, 1}, {0, 1, 0, 1}, {0, 0}, 4, Act::Relu},
    {"1-D dilated", false, {2, 5, 20}, 7, {3}, {2}, {3}, {4, 1}, {0}, 1, Act::None},
    {"big pads", false, {1, 3, 4, 4}, 2, {2, 2}, {1, 1}, {1, 1}, {3, 3, 3, 3}, {0, 0}, 1, Act::None},
    {"transposed", true, {1, 64, 1, 16}, 64, {1, 4}, {1, 2}, {1, 1}, {0, 1, 0, 1}, {0, 0}, 1, Act::Relu},
    {"transposed, out pad, grouped",
     true,
     {1, 8, 1, 8},
     8,
     {1, 3},
     {1, 2},
     {1, 1},
     {0, 1, 0, 1},
     {0, 1},
     2,
     Act::Relu},
    {"transposed 2-D", true, {2, 3, 4, 5}, 4, {3, 2}, {2, 3}, {1, 2}, {1, 0, 2, 1}, {1, 2}, 1, Act::Tanh},
    {"transposed 1-D", true, {1, 6, 7}, 3, {4}, {3}, {1}, {0, 0}, {2}, 3, Act::None},
};

TEST(Kernels, PackedConvolutionsMatchRunTimeWeights) {
  uint32_t seed = 7;
  for (const ConvCase& c : kConvCases) {
    detail::ConvParams p;
    p.kernel = c.kernel;
    p.strides = c.strides;
    p.dilations = c.dilations;
    p.pads = c.pads;
    p.output_padding = c.output_padding;
    p.group = c.group;
    p.act = c.act;
    Shape ws;
    if (c.transpose) ws = Shape{c.x[1], c.m / c.group};
    else ws = Shape{c.m, c.x[1] / c.group};
    for (int64_t k : c.kernel) ws.push_back(k);
    Shape xs(std::span<const int64_t>(c.x));
    auto xv = random_values(static_cast<size_t>(xs.volume()), seed++);
    auto wv = random_values(static_cast<size_t>(ws.volume()), seed++, 0.5f);
    auto bv = random_values(static_cast<size_t>(c.m), seed++);
    Tensor x = Tensor::from_values<float>(xs, std::span<const float>(xv));
    Tensor w = Tensor::from_values<float>(ws, std::span<const float>(wv));
    Tensor b = Tensor::from_values<float>(Shape{c.m}, std::span<const float>(bv));

    detail::OpPtr packed = c.transpose ? detail::make_conv_transpose(p, w, b) : detail::make_conv(p, w, b);
    detail::OpPtr runtime = detail::make_conv_dynamic(p, c.transpose, true);
    TensorView xin(x);
    auto got = detail::eval_op(*packed, std::span<const TensorView>(&xin, 1));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().full();
    std::vector<TensorView> all{x, w, b};
    auto want = detail::eval_op(*runtime, all);
    ASSERT_TRUE(want.ok()) << c.name << ": " << want.error().full();
    ASSERT_EQ((*got)[0].shape().to_string(), (*want)[0].shape().to_string()) << c.name;
    auto g = *(*got)[0].as_f32();
    auto wnt = *(*want)[0].as_f32();
    expect_close(std::vector<float>(g.begin(), g.end()), std::vector<float>(wnt.begin(), wnt.end()), 1e-4,
                 1e-5, c.name);
  }
}

}  // namespace
}  // namespace quenda::nn
