// The rewrites for execution and the plan's shortcuts, on small graphs built
// here: each graph runs optimised (the plan's own path) and its outputs are
// held to values computed directly in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "onnx.pb.h"
#include "test_util.hpp"

namespace quenda::nn {
namespace {

namespace pb = quenda::onnxpb;

using testing::random_values;

// A small ONNX graph under construction.
struct GraphBuilder {
  pb::ModelProto model;
  pb::GraphProto* g;

  GraphBuilder() {
    model.set_ir_version(7);
    model.add_opset_import()->set_version(12);
    g = model.mutable_graph();
    g->set_name("test");
  }
  void input(const std::string& name, std::vector<int64_t> shape) {
    auto* vi = g->add_input();
    vi->set_name(name);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(pb::TensorProto::FLOAT);
    for (int64_t d : shape) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  void output(const std::string& name) { g->add_output()->set_name(name); }
  void weights(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(pb::TensorProto::FLOAT);
    for (int64_t d : shape) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
  }
  pb::NodeProto* node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(outs[0]);
    for (auto& i : ins) n->add_input(i);
    for (auto& o : outs) n->add_output(o);
    return n;
  }
  std::vector<uint8_t> bytes() const {
    std::string s = model.SerializeAsString();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
};

void set_ints(pb::NodeProto* n, const std::string& name, std::vector<int64_t> v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(pb::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void set_string(pb::NodeProto* n, const std::string& name, const std::string& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(pb::AttributeProto::STRING);
  a->set_s(v);
}

// Loads, plans (which optimises) and runs the graph once on `inputs`.
std::vector<Tensor> run(const GraphBuilder& b, const std::vector<Tensor>& inputs,
                        std::string* steps = nullptr) {
  auto m = InferenceModel::load_onnx(b.bytes());
  EXPECT_TRUE(m.ok()) << m.error().full();
  auto typed = std::move(*m).into_typed();
  EXPECT_TRUE(typed.ok()) << typed.error().full();
  auto plan = Plan::create(std::move(*typed));
  EXPECT_TRUE(plan.ok()) << plan.error().full();
  if (steps)
    for (size_t i = 0; i < (*plan)->step_count(); ++i) *steps += (*plan)->step_label(i) + "\n";
  auto state = PlanState::create(*plan);
  EXPECT_TRUE(state.ok());
  std::vector<TensorView> views(inputs.begin(), inputs.end());
  std::vector<Tensor> out;
  for (int k = 0; k < 2; ++k) {  // a second run sees the same constants and aliases
    auto r = state->run(views);
    EXPECT_TRUE(r.ok()) << r.error().full();
    out.assign(r->begin(), r->end());
  }
  return out;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(Optimize, LinearBiasAndActivationsFuseInOrder) {
  // y = sigmoid(relu(x W + b)), with the bias on the left of the Add: the
  // bias folds into the linear layer, Relu fuses, and the Sigmoid after it
  // must still apply (a fused activation is never replaced by a second one).
  const int64_t k = 37, n = 21;
  auto w = random_values(static_cast<size_t>(k * n), 1);
  auto bias = random_values(static_cast<size_t>(n), 2);
  auto x = random_values(static_cast<size_t>(3 * k), 3);
  GraphBuilder b;
  b.input("x", {1, 3, k});
  b.weights("W", {k, n}, w);
  b.weights("B", {n}, bias);
  b.node("MatMul", {"x", "W"}, {"mm"});
  b.node("Add", {"B", "mm"}, {"lin"});
  b.node("Relu", {"lin"}, {"r"});
  b.node("Sigmoid", {"r"}, {"y"});
  b.output("y");
  std::string steps;
  auto out = run(b, {Tensor::from_values<float>(Shape{1, 3, k}, std::span<const float>(x))}, &steps);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(steps.find("Add"), std::string::npos) << "the bias was not folded:\n" << steps;
  auto y = *out[0].as_f32();
  for (int64_t r = 0; r < 3; ++r)
    for (int64_t j = 0; j < n; ++j) {
      double s = bias[static_cast<size_t>(j)];
      for (int64_t i = 0; i < k; ++i)
        s += static_cast<double>(x[static_cast<size_t>(r * k + i)]) * w[static_cast<size_t>(i * n + j)];
      ASSERT_NEAR(y[static_cast<size_t>(r * n + j)], sigmoid(s > 0 ? s : 0), 1e-5) << r << "," << j;
    }
}

TEST(Optimize, AddThatBroadcastsBeyondTheFeaturesStaysAnAdd) {
  // A constant [2, 1, n] added to [1, 1, n] widens the output: it is not a
  // bias and must not be folded into the linear layer.
  const int64_t k = 5, n = 4;
  auto w = random_values(static_cast<size_t>(k * n), 4);
  auto c = random_values(static_cast<size_t>(2 * n), 5);
  auto x = random_values(static_cast<size_t>(k), 6);
  GraphBuilder b;
  b.input("x", {1, 1, k});
  b.weights("W", {k, n}, w);
  b.weights("C", {2, 1, n}, c);
  b.node("MatMul", {"x", "W"}, {"mm"});
  b.node("Add", {"mm", "C"}, {"y"});
  b.output("y");
  auto out = run(b, {Tensor::from_values<float>(Shape{1, 1, k}, std::span<const float>(x))});
  ASSERT_EQ(out[0].shape().to_string(), "2,1,4");
  auto y = *out[0].as_f32();
  for (int64_t e = 0; e < 2; ++e)
    for (int64_t j = 0; j < n; ++j) {
      double s = c[static_cast<size_t>(e * n + j)];
      for (int64_t i = 0; i < k; ++i)
        s += static_cast<double>(x[static_cast<size_t>(i)]) * w[static_cast<size_t>(i * n + j)];
      ASSERT_NEAR(y[static_cast<size_t>(e * n + j)], s, 1e-5);
    }
}

TEST(Optimize, GroupedLinearEinsum) {
  // "bsgi,gio->bsgo": every group with its own weights.
  const int64_t s = 3, groups = 5, k = 7, n = 9;
  auto w = random_values(static_cast<size_t>(groups * k * n), 7);
  auto x = random_values(static_cast<size_t>(s * groups * k), 8);
  GraphBuilder b;
  b.input("x", {1, s, groups, k});
  b.weights("W", {groups, k, n}, w);
  set_string(b.node("Einsum", {"x", "W"}, {"y"}), "equation", "bsgi,gio->bsgo");
  b.output("y");
  std::string steps;
  auto out = run(b, {Tensor::from_values<float>(Shape{1, s, groups, k}, std::span<const float>(x))}, &steps);
  EXPECT_NE(steps.find("GroupedLinear"), std::string::npos) << steps;
  ASSERT_EQ(out[0].shape().to_string(), "1,3,5,9");
  auto y = *out[0].as_f32();
  for (int64_t t = 0; t < s; ++t)
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t o = 0; o < n; ++o) {
        double sum = 0;
        for (int64_t i = 0; i < k; ++i)
          sum += static_cast<double>(x[static_cast<size_t>((t * groups + g) * k + i)]) *
                 w[static_cast<size_t>((g * k + i) * n + o)];
        ASSERT_NEAR(y[static_cast<size_t>((t * groups + g) * n + o)], sum, 1e-5);
      }
}

// Conv (stride 1 along the last axis) -> MatMul with a column-picking
// matrix -> Relu; the matrix is a constant, or (for the reference values) a
// graph input, which leaves the graph as it is.
GraphBuilder picked_columns(const std::vector<float>& w, const std::vector<float>& bias,
                            const std::vector<float>& pick, int64_t cols, bool pick_is_input) {
  GraphBuilder b;
  b.input("x", {1, 3, 2, 11});
  if (pick_is_input) b.input("P", {11, cols});
  b.weights("W", {4, 3, 2, 3}, w);
  b.weights("B", {4}, bias);
  if (!pick_is_input) b.weights("P", {11, cols}, pick);
  auto* conv = b.node("Conv", {"x", "W", "B"}, {"c"});
  set_ints(conv, "kernel_shape", {2, 3});
  set_ints(conv, "pads", {0, 1, 0, 1});
  b.node("MatMul", {"c", "P"}, {"m"});
  b.node("Relu", {"m"}, {"y"});
  b.output("y");
  return b;
}

TEST(Optimize, ConvolutionFollowedByColumnPickingBecomesStrided) {
  auto w = random_values(4 * 3 * 2 * 3, 20);
  auto bias = random_values(4, 21);
  auto x = random_values(3 * 2 * 11, 22);
  const Tensor xt = Tensor::from_values<float>(Shape{1, 3, 2, 11}, std::span<const float>(x));
  struct Pick {
    const char* what;
    std::vector<int64_t> rows;  // the row of the 1 in each column
    float value;                // the picking value
    bool rewritten;
  };
  const Pick picks[] = {
      {"every 2nd from 0", {0, 2, 4, 6, 8, 10}, 1.0f, true},
      {"every 2nd from 1", {1, 3, 5, 7, 9}, 1.0f, true},
      {"every 3rd from 0", {0, 3, 6, 9}, 1.0f, true},
      {"one column", {1}, 1.0f, true},
      {"one column past the pad", {5}, 1.0f, false},
      {"from 2, beyond the pad", {2, 4, 6}, 1.0f, false},
      {"uneven steps", {0, 2, 5}, 1.0f, false},
      {"scaled", {0, 2, 4}, 2.0f, false},
  };
  for (const Pick& pk : picks) {
    const int64_t cols = static_cast<int64_t>(pk.rows.size());
    std::vector<float> pick(static_cast<size_t>(11 * cols), 0.0f);
    for (int64_t j = 0; j < cols; ++j)
      pick[static_cast<size_t>(pk.rows[static_cast<size_t>(j)] * cols + j)] = pk.value;
    std::string steps;
    auto got = run(picked_columns(w, bias, pick, cols, false), {xt}, &steps);
    auto want = run(picked_columns(w, bias, pick, cols, true),
                    {xt, Tensor::from_values<float>(Shape{11, cols}, std::span<const float>(pick))});
    ASSERT_EQ(got[0].shape().to_string(), want[0].shape().to_string()) << pk.what;
    EXPECT_LE(testing::max_abs_diff(got[0], want[0]), 1e-5) << pk.what;
    EXPECT_EQ(steps.find("Linear") == std::string::npos && steps.find("MatMul") == std::string::npos,
              pk.rewritten)
        << pk.what << ":\n"
        << steps;
  }
}

TEST(Optimize, ReshapesAndUnitTransposesAreAliasesThatKeepTheValues) {
  // x [1, 2, 3] -> Transpose (moves a unit axis only) -> Reshape -> Relu,
  // with the Reshape itself also an output, and a constant output: outputs
  // read through aliases must hold the values, run after run.
  auto x = random_values(6, 9);
  GraphBuilder b;
  b.input("x", {1, 2, 3});
  b.weights("shape", {}, {});
  b.g->mutable_initializer(0)->set_data_type(pb::TensorProto::INT64);
  b.g->mutable_initializer(0)->add_dims(2);
  b.g->mutable_initializer(0)->add_int64_data(3);
  b.g->mutable_initializer(0)->add_int64_data(2);
  b.weights("c", {2}, {1.5f, -2.5f});
  set_ints(b.node("Transpose", {"x"}, {"t"}), "perm", {1, 0, 2});
  b.node("Reshape", {"t", "shape"}, {"r"});
  b.node("Relu", {"r"}, {"y"});
  b.node("Identity", {"c"}, {"k"});
  b.output("r");
  b.output("y");
  b.output("k");
  b.output("x");
  std::string steps;
  auto out = run(b, {Tensor::from_values<float>(Shape{1, 2, 3}, std::span<const float>(x))}, &steps);
  EXPECT_EQ(steps.find("Transpose"), std::string::npos) << steps;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].shape().to_string(), "3,2");
  auto r = *out[0].as_f32();
  auto y = *out[1].as_f32();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i], x[i]);
    EXPECT_EQ(y[i], x[i] > 0 ? x[i] : 0.0f);
  }
  EXPECT_EQ((*out[2].as_f32())[0], 1.5f);
  EXPECT_EQ((*out[2].as_f32())[1], -2.5f);
  EXPECT_EQ(out[3].shape().to_string(), "1,2,3");
  EXPECT_EQ((*out[3].as_f32())[5], x[5]);
}

}  // namespace
}  // namespace quenda::nn
