// ONNX's own per-operator backend cases (Debian's libonnx-testdata) for the
// operators this runtime supports, run whole (no streaming).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "test_util.hpp"

namespace quenda::nn {
namespace {

namespace fs = std::filesystem;

const char* const kOps[] = {"add",           "cast",   "concat",    "constant", "constantofshape", "conv",
                            "convtranspose", "einsum", "gru",       "gather",   "matmul",          "mul",
                            "pad",           "relu",   "reshape",   "shape",    "sigmoid",         "slice",
                            "squeeze",       "tanh",   "transpose", "unsqueeze"};

// Cases not run, with the reason. Everything else under the 22 operators must
// pass.
const std::map<std::string, std::string> kSkipped = {
    {"test_cast_BFLOAT16_to_FLOAT", "bfloat16 is not a supported element type"},
    {"test_cast_FLOAT_to_BFLOAT16", "bfloat16 is not a supported element type"},
    {"test_cast_FLOAT16_to_DOUBLE", "float16 arithmetic is not supported"},
    {"test_cast_FLOAT16_to_FLOAT", "float16 arithmetic is not supported"},
    {"test_cast_DOUBLE_to_FLOAT16", "float16 arithmetic is not supported"},
    {"test_cast_FLOAT_to_FLOAT16", "float16 arithmetic is not supported"},
    {"test_cast_FLOAT_to_STRING", "strings are not a supported element type"},
    {"test_cast_STRING_to_FLOAT", "strings are not a supported element type"},
    {"test_convtranspose_3d", "three spatial axes are not used by our networks"},
    {"test_gru_batchwise", "layout = 1 is not used by our networks"},
    {"test_gru_seq_length", "sequence_lens is not used by our networks"},
    {"test_einsum_batch_diagonal", "F64 Einsum is not supported"},
    {"test_einsum_batch_matmul", "F64 Einsum is not supported"},
    {"test_einsum_inner_prod", "F64 Einsum is not supported"},
    {"test_einsum_sum", "F64 Einsum is not supported"},
    {"test_einsum_transpose", "F64 Einsum is not supported"},
};

// Inputs that this runtime needs when it analyses a model (target shapes,
// axes, slice bounds, the shape of a ConstantOfShape) or packs it (recurrent
// weights), while the cases give them as graph inputs: they are fixed to the
// case's values with InferenceModel::set_input_value before the analysis.
// By operator: the input positions to fix.
const std::map<std::string, std::vector<size_t>> kFixedInputs = {
    {"constantofshape", {0}}, {"reshape", {1}},   {"slice", {1, 2, 3, 4}},
    {"squeeze", {1}},         {"unsqueeze", {1}}, {"gru", {1, 2, 3}},
};

bool is_case_of(const std::string& name, const std::string& op) {
  return name == "test_" + op || name.starts_with("test_" + op + "_");
}

std::vector<size_t> fixed_inputs(const std::string& name) {
  for (const auto& [op, positions] : kFixedInputs)
    if (is_case_of(name, op)) return positions;
  return {};
}

// Operators that take a faster path when their weights are constants (packed
// at plan time): their cases run a second time with every input but the
// first fixed, so that both paths meet ONNX's expected outputs.
const char* const kWeightOps[] = {"conv", "convtranspose", "matmul", "einsum"};

std::vector<std::vector<size_t>> variants(const std::string& name) {
  std::vector<std::vector<size_t>> out{fixed_inputs(name)};
  for (const char* op : kWeightOps)
    if (is_case_of(name, op)) out.push_back({1, 2, 3, 4, 5, 6, 7});
  return out;
}

std::vector<std::string> case_names() {
  std::vector<std::string> out;
  fs::path root(QUENDA_ONNX_TESTDATA);
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    for (const char* op : kOps) {
      std::string p = std::string("test_") + op;
      if (name == p || (name.starts_with(p + "_") &&
                        // "test_constant_pad" is a Pad case, "test_gather_elements" another operator
                        !name.starts_with("test_gather_elements") &&
                        !(std::string(op) == "constant" && name != "test_constant") &&
                        !(std::string(op) == "conv" && name.starts_with("test_convtranspose"))))
        out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesExpectedOutputs) {
  const std::string name = GetParam();
  if (auto it = kSkipped.find(name); it != kSkipped.end()) GTEST_SKIP() << it->second;
  fs::path dir = fs::path(QUENDA_ONNX_TESTDATA) / name;
  auto bytes = testing::read_file(dir / "model.onnx");
  int sets = 0;
  for (const std::vector<size_t>& fixed : variants(name))
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_directory()) continue;
      ++sets;
      SCOPED_TRACE(e.path().filename().string() +
                   (fixed.empty() ? "" : ", fixed inputs from " + std::to_string(fixed[0])));
      std::vector<Tensor> all;
      for (size_t i = 0; fs::exists(e.path() / ("input_" + std::to_string(i) + ".pb")); ++i)
        all.push_back(testing::read_tensor(e.path() / ("input_" + std::to_string(i) + ".pb")));
      auto model = InferenceModel::load_onnx(bytes);
      ASSERT_TRUE(model.ok()) << model.error().full();
      // Fixed inputs leave the input list; from the last one so that the
      // positions of the others still hold.
      std::vector<bool> is_fixed(all.size(), false);
      for (size_t k = fixed.size(); k-- > 0;) {
        const size_t pos = fixed[k];
        if (pos >= all.size() || pos >= model->input_names().size()) continue;
        ASSERT_TRUE(model->set_input_value(pos, all[pos]).ok());
        is_fixed[pos] = true;
      }
      auto typed = std::move(*model).into_typed();
      ASSERT_TRUE(typed.ok()) << typed.error().full();
      auto plan = Plan::create(std::move(*typed));
      ASSERT_TRUE(plan.ok()) << plan.error().full();
      auto state = PlanState::create(*plan);
      ASSERT_TRUE(state.ok());
      std::vector<TensorView> views;
      for (size_t i = 0; i < all.size(); ++i)
        if (!is_fixed[i]) views.emplace_back(all[i]);
      auto out = state->run(views);
      ASSERT_TRUE(out.ok()) << out.error().full();
      for (size_t o = 0; o < out->size(); ++o) {
        Tensor want = testing::read_tensor(e.path() / ("output_" + std::to_string(o) + ".pb"));
        const Tensor& got = (*out)[o];
        ASSERT_EQ(got.shape().to_string(), want.shape().to_string()) << "output " << o;
        ASSERT_EQ(got.dtype(), want.dtype()) << "output " << o;
        if (got.dtype() == DType::F32) {
          auto g = *got.as_f32();
          auto w = *want.as_f32();
          for (size_t k = 0; k < g.size(); ++k)
            ASSERT_NEAR(g[k], w[k], 1e-4 + 1e-4 * std::fabs(w[k])) << "output " << o << " element " << k;
        } else if (got.dtype() == DType::F64) {
          auto g = *got.as<double>();
          auto w = *want.as<double>();
          for (size_t k = 0; k < g.size(); ++k) ASSERT_NEAR(g[k], w[k], 1e-6 + 1e-6 * std::fabs(w[k]));
        } else {
          EXPECT_TRUE(got == want) << "output " << o;
        }
      }
    }
  EXPECT_GT(sets, 0);
}

INSTANTIATE_TEST_SUITE_P(Onnx, Conformance, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quenda::nn
