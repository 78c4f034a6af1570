// Weights kept in half precision: the conversions, when packing picks the
// 16-bit storage, the products over it (AVX2 and portable) against the same
// products over single-precision weights, bit for bit, and the fixture
// networks with their weights rounded to half precision run the same, bit for
// bit, whichever storage their plans packed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kernels.hpp"
#include "onnx.pb.h"
#include "test_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quenda::nn {
namespace {

namespace fs = std::filesystem;
using detail::Act;
using detail::WeightStorage;

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

// Restores the process-wide choice when a test ends, however it ends.
struct HalfAllowed {
  explicit HalfAllowed(bool allowed) { detail::set_half_weights_allowed(allowed); }
  ~HalfAllowed() { detail::set_half_weights_allowed(true); }
};

#if defined(__x86_64__)
__attribute__((target("f16c"))) float hardware_half_to_float(uint16_t h) { return _cvtsh_ss(h); }
// Rounded to the nearest half, ties to even. The hardware's conversion rather
// than _Float16, which Debian 12's clang does not have on x86-64; only CPUs
// with F16C keep weights in half precision, so only they round.
__attribute__((target("f16c"))) float round_through_half(float x) {
  return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
#else
float round_through_half(float x) { return static_cast<float>(static_cast<_Float16>(x)); }
#endif

TEST(HalfWeights, EveryHalfWidensExactlyAndNarrowsBack) {
  bool hardware = false;
#if defined(__x86_64__)
  hardware = detail::cpu_has_f16c();
#endif
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = detail::half_to_float(static_cast<uint16_t>(h));
#if defined(__x86_64__)
    if (hardware && !std::isnan(f)) {
      ASSERT_EQ(bits_of(f), bits_of(hardware_half_to_float(static_cast<uint16_t>(h)))) << std::hex << h;
    }
#endif
    const auto back = detail::float_to_half_exact(f);
    if (std::isnan(f)) {
      EXPECT_FALSE(back.has_value()) << "NaN pattern " << std::hex << h << " taken as exact";
    } else {
      ASSERT_TRUE(back.has_value()) << std::hex << h;
      ASSERT_EQ(*back, h) << std::hex << h;
    }
  }
  if (!hardware) GTEST_SKIP() << "no F16C to hold the widening against (checked the round trip only)";
}

TEST(HalfWeights, ValuesHalfPrecisionCannotHoldAreRefused) {
  struct Case {
    float value;
    bool exact;
    uint16_t half;
  };
  const Case cases[] = {
      {0.0f, true, 0x0000},
      {-0.0f, true, 0x8000},
      {1.0f, true, 0x3c00},
      {-2.5f, true, 0xc100},
      {65504.0f, true, 0x7bff},         // largest finite half
      {65520.0f, false, 0},             // rounds to infinity in half
      {1.0f + 0x1p-10f, true, 0x3c01},  // last mantissa bit
      {1.0f + 0x1p-11f, false, 0},      // one bit too fine
      {0x1p-14f, true, 0x0400},         // smallest normal half
      {0x1p-24f, true, 0x0001},         // smallest subnormal half
      {3 * 0x1p-24f, true, 0x0003},
      {0x1p-25f, false, 0},                 // below the subnormals
      {1.5f * 0x1p-24f, false, 0},          // between two subnormals
      {0x1p-15f + 0x1p-24f, true, 0x0201},  // subnormal with its low bit
      {0x1p-15f + 0x1p-25f, false, 0},
      {float_of(0x00000001u), false, 0},  // a single-precision subnormal
      {1e-8f, false, 0},
      {0.1f, false, 0},
      {std::numeric_limits<float>::infinity(), true, 0x7c00},
      {-std::numeric_limits<float>::infinity(), true, 0xfc00},
      {std::numeric_limits<float>::quiet_NaN(), false, 0},
  };
  for (const Case& c : cases) {
    const auto h = detail::float_to_half_exact(c.value);
    ASSERT_EQ(h.has_value(), c.exact) << c.value;
    if (c.exact) {
      EXPECT_EQ(*h, c.half) << c.value;
    }
  }
}

// Random half-precision values over a range of exponents that includes the
// subnormals, as single-precision floats.
std::vector<float> random_halves(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> sign(0, 1), exp(0, 16), mant(0, 0x3ff);
  std::vector<float> v(n);
  for (float& x : v)
    x = detail::half_to_float(static_cast<uint16_t>(sign(rng) << 15 | exp(rng) << 10 | mant(rng)));
  return v;
}

using testing::random_values;

TEST(HalfWeights, PackingPicksHalfOnlyWhereEveryValueIsExact) {
  const size_t k = 5, n = 37;  // a partial last panel: its zero padding is exact too
  std::vector<float> b = random_halves(k * n, 3);
  const auto before = detail::pack_counts();
  auto half = detail::pack_weights(b.data(), k, n, n, 1, WeightStorage::F16);
  EXPECT_EQ(half.storage, WeightStorage::F16);
  EXPECT_EQ(half.value_count(), half.panels() * k * detail::kPanel);
  const auto after = detail::pack_counts();
  EXPECT_EQ(after.f16_values - before.f16_values, k * n);
  EXPECT_EQ(after.f32_values, before.f32_values);
  for (size_t kk = 0; kk < k; ++kk)
    for (size_t j = 0; j < n; ++j)
      ASSERT_EQ(bits_of(detail::half_to_float(
                    half.half_panel(j / detail::kPanel)[kk * detail::kPanel + j % detail::kPanel])),
                bits_of(b[kk * n + j]));

  // One value that half precision cannot hold keeps the whole tensor single.
  b[k * n / 2] = 0.1f;
  auto mixed = detail::pack_weights(b.data(), k, n, n, 1, WeightStorage::F16);
  EXPECT_EQ(mixed.storage, WeightStorage::F32);
  EXPECT_EQ(mixed.panel(0)[0], b[0]);

  // The default follows the process-wide switch.
  b[k * n / 2] = 0.5f;
  {
    HalfAllowed off(false);
    EXPECT_EQ(detail::pack_weights(b.data(), k, n, n, 1).storage, WeightStorage::F32);
  }
  bool native = true;
#if defined(__x86_64__)
  if (detail::cpu_has_avx2_fma()) native = detail::cpu_has_f16c();
#endif
  EXPECT_EQ(detail::pack_weights(b.data(), k, n, n, 1).storage,
            native ? WeightStorage::F16 : WeightStorage::F32);
}

struct GemmCase {
  size_t rows, k, n;
  bool offsets, strided_out, accumulate, bias;
  Act act;
};

// Row counts over every block shape (the 6-row blocks and the 1..5-row
// tails), column counts around the 16-wide panels and the 4-panel groups of
// one row, odd depths.
const GemmCase kGemmCases[] = {
    {1, 256, 768, false, false, false, true, Act::None}, {1, 7, 50, false, false, true, true, Act::Sigmoid},
    {2, 19, 35, true, false, false, true, Act::Tanh},    {3, 64, 48, false, true, false, false, Act::None},
    {4, 5, 16, true, true, true, true, Act::Relu},       {5, 12, 17, false, false, false, true, Act::None},
    {6, 64, 64, true, true, false, true, Act::Relu},     {9, 3, 1, true, true, false, true, Act::Sigmoid},
    {16, 192, 64, true, true, false, true, Act::Relu},   {17, 64, 129, false, false, true, false, Act::Tanh},
};

// Runs `product` once over F32 and once over F16 packing of the same
// half-precision weights and wants the same bits out.
template <class Product>
void expect_storages_agree(const char* which, Product product) {
  uint32_t seed = 11;
  for (const GemmCase& c : kGemmCases) {
    const std::string what = std::string(which) + " rows " + std::to_string(c.rows) + " k " +
                             std::to_string(c.k) + " n " + std::to_string(c.n);
    const ptrdiff_t a_row = static_cast<ptrdiff_t>(c.k) + 3;
    auto a = random_values(c.rows * static_cast<size_t>(a_row) + c.k + 8, seed++);
    std::vector<int32_t> offsets(c.k);
    for (size_t i = 0; i < c.k; ++i) offsets[i] = static_cast<int32_t>((i * 7) % c.k);
    auto b = random_halves(c.n * (c.k + 2), seed++);
    auto bias = random_values(c.n, seed++);
    auto single = detail::pack_weights(b.data(), c.k, c.n, 1, c.k + 2, WeightStorage::F32);
    auto half = detail::pack_weights(b.data(), c.k, c.n, 1, c.k + 2, WeightStorage::F16);
    ASSERT_EQ(half.storage, WeightStorage::F16) << what;
    const ptrdiff_t y_row = c.strided_out ? 1 : static_cast<ptrdiff_t>(c.n) + 1;
    const ptrdiff_t y_col = c.strided_out ? static_cast<ptrdiff_t>(c.rows) + 2 : 1;
    auto y0 = random_values(c.rows * c.n * 3 + 16, seed++);
    auto y_single = y0, y_half = y0;
    detail::PackedGemm g;
    g.rows = c.rows;
    g.a = a.data();
    g.k_offsets = c.offsets ? offsets.data() : nullptr;
    g.a_row = a_row;
    g.bias = c.bias ? bias.data() : nullptr;
    g.y_row = y_row;
    g.y_col = y_col;
    g.accumulate = c.accumulate;
    g.act = c.act;
    g.b = &single;
    g.y = y_single.data();
    product(g);
    g.b = &half;
    g.y = y_half.data();
    product(g);
    for (size_t i = 0; i < y0.size(); ++i)
      ASSERT_EQ(bits_of(y_half[i]), bits_of(y_single[i])) << what << " at " << i;
  }
}

TEST(HalfWeights, PortableProductIsTheSameOverEitherStorage) {
  expect_storages_agree("portable", [](const detail::PackedGemm& g) { detail::gemm_packed_portable(g); });
}

TEST(HalfWeights, Avx2ProductIsTheSameOverEitherStorage) {
#if defined(__x86_64__)
  if (!detail::cpu_has_avx2_fma() || !detail::cpu_has_f16c())
    GTEST_SKIP() << "no AVX2 with FMA and F16C on this CPU";
  expect_storages_agree("avx2", [](const detail::PackedGemm& g) { detail::gemm_packed_avx2(g); });
#else
  GTEST_SKIP() << "not an x86-64 build";
#endif
}

TEST(HalfWeights, DispatchedProductIsTheSameOverEitherStorage) {
  expect_storages_agree("dispatched", [](const detail::PackedGemm& g) { detail::gemm_packed(g); });
}

// ---- Whole networks ----

const fs::path kDir = fs::path(QUENDA_NN_FIXTURES) / "full";

// The fixture network `net` with every single-precision initializer rounded
// to the nearest half-precision value, as ONNX bytes.
std::vector<uint8_t> rounded_to_half(const std::string& net) {
  auto bytes = testing::read_file(kDir / (net + ".onnx"));
  quenda::onnxpb::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  auto round = [](float x) { return round_through_half(x); };
  for (auto& t : *model.mutable_graph()->mutable_initializer()) {
    if (t.data_type() != quenda::onnxpb::TensorProto::FLOAT) continue;
    for (int i = 0; i < t.float_data_size(); ++i) t.set_float_data(i, round(t.float_data(i)));
    std::string raw = t.raw_data();
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float x;
      std::memcpy(&x, raw.data() + i, 4);
      x = round(x);
      std::memcpy(raw.data() + i, &x, 4);
    }
    t.set_raw_data(raw);
  }
  std::string out;
  model.SerializeToString(&out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct Net {
  const char* name;
  std::vector<std::string> input_names, input_files;
  std::vector<std::vector<int64_t>> shapes;  // -1 marks the frame axis
};

Result<std::shared_ptr<const Plan>> streaming_plan(const std::vector<uint8_t>& bytes, const Net& net) {
  QUENDA_TRY_ASSIGN(InferenceModel m, InferenceModel::load_onnx(bytes));
  Symbol s = m.declare_symbol("S");
  for (size_t i = 0; i < net.shapes.size(); ++i) {
    std::vector<Dim> dims;
    for (int64_t d : net.shapes[i]) dims.push_back(d < 0 ? Dim(s) : Dim(d));
    QUENDA_TRY(m.set_input_fact(i, Fact::f32(dims)));
  }
  QUENDA_TRY(m.select_inputs(net.input_names));
  QUENDA_TRY_ASSIGN(TypedModel typed, std::move(m).into_typed());
  QUENDA_TRY_ASSIGN(StreamingModel streaming, std::move(typed).into_streaming(s, 1));
  QUENDA_TRY_ASSIGN(TypedModel back, std::move(streaming).into_typed());
  return Plan::create(std::move(back));
}

class HalfNetworks : public ::testing::TestWithParam<size_t> {};

TEST_P(HalfNetworks, RunBitForBitAsWithSingleWeights) {
  const Net nets[] = {
      {"enc",
       {"feat_erb", "feat_spec"},
       {"enc/input_0.pb", "enc/input_1.pb"},
       {{1, 1, -1, 32}, {1, 2, -1, 96}}},
      {"erb_dec",
       {"emb", "e3", "e2", "e1", "e0"},
       {"enc/output_4.pb", "enc/output_3.pb", "enc/output_2.pb", "enc/output_1.pb", "enc/output_0.pb"},
       {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}}},
      {"df_dec", {"emb", "c0"}, {"enc/output_4.pb", "enc/output_5.pb"}, {{1, -1, 512}, {1, 64, -1, 96}}},
  };
  const Net& net = nets[GetParam()];
  if (!fs::exists(kDir / (std::string(net.name) + ".onnx"))) GTEST_SKIP() << "fixtures not generated";
  bool native = true;
#if defined(__x86_64__)
  if (detail::cpu_has_avx2_fma()) native = detail::cpu_has_f16c();
#endif
  if (!native) GTEST_SKIP() << "this CPU's kernels keep single-precision weights";
  const auto bytes = rounded_to_half(net.name);
  ASSERT_FALSE(bytes.empty());

  std::shared_ptr<const Plan> single_plan, half_plan;
  uint64_t packed = 0;
  {
    HalfAllowed off(false);
    const auto before = detail::pack_counts();
    auto p = streaming_plan(bytes, net);
    ASSERT_TRUE(p.ok()) << p.error().full();
    single_plan = *p;
    const auto after = detail::pack_counts();
    EXPECT_EQ(after.f16_values, before.f16_values);
    packed = after.f32_values - before.f32_values;
  }
  ASSERT_GT(packed, 10000u);
  const auto before = detail::pack_counts();
  auto p = streaming_plan(bytes, net);
  ASSERT_TRUE(p.ok()) << p.error().full();
  half_plan = *p;
  // Every weight the plan packed went to half precision: the comparison
  // below is between the two storages, not between two single-precision
  // plans.
  const auto after = detail::pack_counts();
  EXPECT_EQ(after.f16_values - before.f16_values, packed);
  EXPECT_EQ(after.f32_values, before.f32_values);

  auto single = PlanState::create(single_plan);
  auto half = PlanState::create(half_plan);
  ASSERT_TRUE(single.ok() && half.ok());
  std::vector<Tensor> ins;
  for (const auto& f : net.input_files) ins.push_back(testing::read_tensor(kDir / f));
  const int64_t frames = ins[0].shape()[net.shapes[0][1] < 0 ? 1 : 2];
  ASSERT_GE(frames, 100);
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<Tensor> fr;
    for (size_t i = 0; i < ins.size(); ++i) {
      size_t axis = 0;
      while (net.shapes[i][axis] >= 0) ++axis;
      fr.push_back(testing::frame_of(ins[i], axis, t));
    }
    std::vector<TensorView> views(fr.begin(), fr.end());
    auto a = single->run(views);
    ASSERT_TRUE(a.ok()) << a.error().full();
    std::vector<Tensor> want(a->begin(), a->end());
    auto b = half->run(views);
    ASSERT_TRUE(b.ok()) << b.error().full();
    ASSERT_EQ(b->size(), want.size());
    for (size_t o = 0; o < want.size(); ++o) {
      ASSERT_EQ((*b)[o].byte_len(), want[o].byte_len());
      ASSERT_EQ(std::memcmp((*b)[o].data(), want[o].data(), want[o].byte_len()), 0)
          << net.name << " output " << o << " differs at frame " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HalfNetworks, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace quenda::nn
