// Hostile and absurd input to the runtime: forged tensor sizes, shapes whose
// arithmetic leaves the 64-bit range. Every case must end in an error value,
// without wrapping around and without allocating what the file only claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "onnx_model.hpp"
#include "quenda/nn/model.hpp"
#include "quenda/testing/peak_memory.hpp"

namespace quenda::nn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// An Identity network whose only initializer declares 2^30 floats and holds
// none (55 bytes).
const char* kForgedInitializer =
    "08083a2d0a100a017712017922084964656e746974791201672a0b088080808004100142017762090a017912040a02080142040a"
    "00100d";
// A Reshape of a [2, 2] input to the constant shape [2^62 + 1, 4], whose
// element count wraps around to 4 in 64 bits (92 bytes).
const char* kWrappingReshape =
    "08083a520a120a01780a01731201792207526573686170651201672a19080210074201734a100100000000000040040000000000"
    "00005a1"
    "30a0178120e0a0c080112080a0208020a02080262090a017912040a02080142040a00100d";

TEST(HostileModels, ForgedInitializerFailsWithoutAllocatingWhatItClaims) {
  const std::vector<uint8_t> bytes = from_hex(kForgedInitializer);
  ASSERT_EQ(bytes.size(), 55u);
  auto loaded = InferenceModel::load_onnx(bytes);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().full().find("holds 0 values"), std::string::npos) << loaded.error().full();
  // The claim is 4 GiB; the check must come before any allocation.
  auto run = quenda::testing::run_measuring_peak_memory(
      [&] { return InferenceModel::load_onnx(bytes).ok() ? 1 : 0; });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.peak_growth_kib, 64 * 1024);
}

TEST(HostileModels, ReshapeWhoseVolumeWrapsAroundIsRefused) {
  const std::vector<uint8_t> bytes = from_hex(kWrappingReshape);
  ASSERT_EQ(bytes.size(), 92u);
  auto loaded = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  auto typed = std::move(*loaded).into_typed();
  ASSERT_FALSE(typed.ok()) << "a reshape of 4 elements to [2^62+1, 4] was accepted";
  EXPECT_NE(typed.error().full().find("Reshape"), std::string::npos) << typed.error().full();
}

// A graph with several faults at once: the analysis goes on past each one and
// reports them together, in the order it meets them (sources, the dependency
// order, then the nodes), and a node that only reads a failed value is not
// reported again.
TEST(HostileModels, AnalysisReportsEveryFaultOnce) {
  testing::OnnxModel model;
  model.float_input("x", 4);
  model.untyped_input("untyped");
  model.node("soft", "Softsign", {"x"}, "s");    // outside the table
  model.node("after", "Relu", {"s"}, "y");       // reads the failed value
  model.node("loop_a", "Add", {"x", "b"}, "a");  // a cycle
  model.node("loop_b", "Relu", {"a"}, "b");
  model.node("fine", "Relu", {"x"}, "z");
  model.node("late", "Relu", {"untyped"}, "w");  // reads the input without a fact
  for (const char* out : {"y", "b", "z", "w"}) model.output(out);
  auto typed = model.into_typed();
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().full(),
            "analysis failed on 4 node(s): input 'untyped' has no fact (element type and shape); "
            "node 'loop_a' (Add) is part of a cycle or reads a value nothing produces; "
            "node 'loop_b' (Relu) is part of a cycle or reads a value nothing produces; "
            "node 'soft' (Softsign): operator 'Softsign' is not supported");
}

TEST(CheckedDims, ArithmeticOutOfRangeIsAnError) {
  const Symbol s = Symbol::declare("S");
  struct Case {
    const char* name;
    Result<Dim> result;
    std::optional<Dim> expected;  // nothing: an error is expected
  };
  const Case cases[] = {
      {"sum", Dim(3).plus(Dim(4)), Dim(7)},
      {"sum past the top", Dim(kMax).plus(Dim(1)), std::nullopt},
      {"symbolic sum past the top", Dim::affine(s, kMax, 0).plus(Dim(s)), std::nullopt},
      {"difference", Dim(s).minus(Dim(2)), Dim::affine(s, 1, -2)},
      {"difference past the bottom", Dim(kMin).minus(Dim(1)), std::nullopt},
      {"product", Dim(s).times(Dim(4)), Dim::affine(s, 4, 0)},
      {"product past the top", Dim((int64_t{1} << 62) + 1).times(Dim(4)), std::nullopt},
      {"symbolic product past the top", Dim::affine(s, int64_t{1} << 40, 1).times(Dim(int64_t{1} << 30)),
       std::nullopt},
      {"negative product past the bottom", Dim(kMin).times(Dim(-1)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.result.ok(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*c.result, *c.expected) << c.result->to_string();
    }
  }
  // A substitution that leaves the range gives a length every check refuses.
  const Dim big = Dim::affine(s, kMax, 1).substitute(s.id(), 2);
  ASSERT_TRUE(big.is_const());
  EXPECT_LT(big.offset(), 0);
}

TEST(CheckedDims, ConcreteShapesAreBoundedBeforeAllocation) {
  struct Case {
    const char* name;
    Fact fact;
    bool ok;
  };
  const Case cases[] = {
      {"the encoder's embedding", Fact::f32({1, 1, 512}), true},
      {"empty", Fact::f32({0, 7}), true},
      {"negative", Fact::f32({2, -1}), false},
      {"exactly the largest tensor", Fact{DType::U8, {kMaxTensorBytes}}, true},
      {"one float beyond it", Fact::f32({kMaxTensorBytes / 4 + 1}), false},
      {"bytes past 2^63", Fact{DType::F64, {int64_t{1} << 61, 8}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fact.concrete_shape().ok(), c.ok);
  }
}

TEST(CheckedDims, ViewsDoNotReshapeToWrappedVolumes) {
  const std::vector<float> data(4, 1.0f);
  const TensorView v = TensorView::of_f32(Shape{2, 2}, data.data());
  EXPECT_EQ(Shape({(int64_t{1} << 62) + 1, 4}).volume(), kMax);
  EXPECT_FALSE(v.reshaped(Shape{(int64_t{1} << 62) + 1, 4}).ok());
  EXPECT_FALSE(v.reshaped(Shape{-2, -2}).ok());
  EXPECT_TRUE(v.reshaped(Shape{4, 1}).ok());
}

}  // namespace
}  // namespace quenda::nn
