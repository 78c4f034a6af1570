// ONNX's own per-operator backend cases (Debian's libonnx-testdata) for the
// operators this runtime supports, run whole (no streaming).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "test_util.hpp"

namespace quenda::nn {
namespace {

namespace fs = std::filesystem;

const char* const kOps[] = {"add", "cast", "concat", "constant", "constantofshape", "conv", "convtranspose",
                            "einsum", "gru", "gather", "matmul", "mul", "pad", "relu", "reshape", "shape",
                            "sigmoid", "slice", "squeeze", "tanh", "transpose", "unsqueeze"};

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
    {"test_constantofshape_float_ones", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_constantofshape_int_shape_zero", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_constantofshape_int_zeros", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_convtranspose_output_shape", "output_shape with its implied padding: known gap, not used by our networks"},
    {"test_gru_defaults", "weights given as runtime inputs; the runtime packs GRU weights at plan time"},
    {"test_gru_with_initial_bias", "weights given as runtime inputs; the runtime packs GRU weights at plan time"},
    {"test_reshape_allowzero_reordered", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_extended_dims", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_negative_dim", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_negative_extended_dims", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_one_dim", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_reduced_dims", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_reordered_all_dims", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_reordered_last_dims", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_zero_and_negative_dim", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_reshape_zero_dim", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_default_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_default_steps", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_end_out_of_bounds", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_neg", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_neg_steps", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_negative_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_slice_start_out_of_bounds", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_squeeze", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_squeeze_negative_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_axis_0", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_axis_1", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_axis_2", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_negative_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_three_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_two_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
    {"test_unsqueeze_unsorted_axes", "shape, axes or bounds given as runtime inputs; the runtime fixes them at analysis"},
};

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
  auto model = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(model.ok()) << model.error().full();
  auto typed = std::move(*model).into_typed();
  ASSERT_TRUE(typed.ok()) << typed.error().full();
  auto plan = Plan::create(std::move(*typed));
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  int sets = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    ++sets;
    auto state = PlanState::create(*plan);
    ASSERT_TRUE(state.ok());
    std::vector<Tensor> ins;
    for (size_t i = 0; fs::exists(e.path() / ("input_" + std::to_string(i) + ".pb")); ++i)
      ins.push_back(testing::read_tensor(e.path() / ("input_" + std::to_string(i) + ".pb")));
    std::vector<TensorView> views(ins.begin(), ins.end());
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
