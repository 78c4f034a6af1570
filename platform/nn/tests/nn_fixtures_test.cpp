// The fixture networks (random weights, the denoiser's three interfaces) run
// frame by frame through the streaming runtime and must reproduce the
// whole-sequence reference outputs.
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quenda::nn {
namespace {

namespace fs = std::filesystem;
using testing::frame_of;
using testing::max_abs_diff;
using testing::read_file;
using testing::read_tensor;

const fs::path kDir = fs::path(QUENDA_NN_FIXTURES) / "full";

// The lists are parallel: entry i of inputs, input_names and shapes describes the same input, and
// entry i of outputs is compared with entry i of output_files. A change to one list needs the same
// change in its partners.
struct Case {
  const char* net;
  std::vector<std::string> inputs;  // reference files, in the network's input order
  std::vector<std::string> input_names;
  std::vector<std::vector<int64_t>> shapes;  // -1 marks S
  std::vector<std::string> outputs;          // names selected
  std::vector<std::string> output_files;
};

// Both decoders read the encoder's reference outputs from disk, not what this runtime computed for
// "enc", so an error in one network cannot show up as a failure of another.
std::vector<Case> cases() {
  return {
      {"enc",
       {"enc/input_0.pb", "enc/input_1.pb"},
       {"feat_erb", "feat_spec"},
       {{1, 1, -1, 32}, {1, 2, -1, 96}},
       {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
       {"enc/output_0.pb", "enc/output_1.pb", "enc/output_2.pb", "enc/output_3.pb", "enc/output_4.pb",
        "enc/output_5.pb", "enc/output_6.pb"}},
      {"erb_dec",
       {"enc/output_4.pb", "enc/output_3.pb", "enc/output_2.pb", "enc/output_1.pb", "enc/output_0.pb"},
       {"emb", "e3", "e2", "e1", "e0"},
       {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}},
       {"m"},
       {"erb_dec/output_0.pb"}},
      {"df_dec",
       {"enc/output_4.pb", "enc/output_5.pb"},
       {"emb", "c0"},
       {{1, -1, 512}, {1, 64, -1, 96}},
       {"coefs"},
       {"df_dec/output_0.pb"}},
  };
}

// Returns the typed model with S still symbolic and hands S back through s_out, because the tests
// bind it differently: one streams over it, the other replaces it with the real length.
Result<TypedModel> typed(const Case& c, Symbol* s_out) {
  auto bytes = read_file(kDir / (std::string(c.net) + ".onnx"));
  QUENDA_TRY_ASSIGN(InferenceModel m, InferenceModel::load_onnx(bytes));
  Symbol s = m.declare_symbol("S");
  *s_out = s;
  // Facts are set by position before select_inputs names the inputs, so shapes must follow the
  // order that the loaded model has at this point.
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    std::vector<Dim> dims;
    for (int64_t d : c.shapes[i]) dims.push_back(d < 0 ? Dim(s) : Dim(d));
    QUENDA_TRY(m.set_input_fact(i, Fact::f32(dims)));
  }
  QUENDA_TRY(m.select_inputs(c.input_names));
  QUENDA_TRY(m.select_outputs(c.outputs));
  return std::move(m).into_typed();
}

// Gives the index of the -1 entry: 2 for {1, 64, -1, 8} and 1 for {1, -1, 512}. A shape without
// one would yield 0, but each shape in cases() has it.
size_t time_axis(const std::vector<int64_t>& shape) {
  for (size_t a = 0; a < shape.size(); ++a)
    if (shape[a] < 0) return a;
  return 0;
}

class Fixtures : public ::testing::TestWithParam<size_t> {};

TEST_P(Fixtures, StreamingReproducesWholeSequence) {
  const Case c = cases()[GetParam()];
  if (!fs::exists(kDir / (std::string(c.net) + ".onnx"))) GTEST_SKIP() << "fixtures not generated";
  Symbol s;
  auto model = typed(c, &s);
  ASSERT_TRUE(model.ok()) << model.error().full();
  // The step of 1 must agree with the loop below, which cuts every input into single frames.
  auto streaming = std::move(*model).into_streaming(s, 1);
  ASSERT_TRUE(streaming.ok()) << streaming.error().full();
  auto back = std::move(*streaming).into_typed();
  ASSERT_TRUE(back.ok());
  auto plan = Plan::create(std::move(*back));
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  // One state serves all frames, in order, since a streaming network's result depends on the
  // frames before. A new state per frame would lose that history.
  auto state = PlanState::create(*plan);
  ASSERT_TRUE(state.ok());

  std::vector<Tensor> ins, refs;
  for (const auto& f : c.inputs) ins.push_back(read_tensor(kDir / f));
  for (const auto& f : c.output_files) refs.push_back(read_tensor(kDir / f));
  const size_t in_axis0 = time_axis(c.shapes[0]);
  const int64_t frames = ins[0].shape()[in_axis0];
  ASSERT_GE(frames, 100);
  // Keeps the largest error per output over all frames, so a mismatch is reported once for each
  // output at the end and not once per frame.
  std::vector<double> worst(refs.size(), 0.0);
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<Tensor> fr;
    std::vector<TensorView> views;
    for (size_t i = 0; i < ins.size(); ++i) fr.push_back(frame_of(ins[i], time_axis(c.shapes[i]), t));
    // The views are made only after fr is complete, so that no push_back moves a tensor which a
    // view already refers to.
    for (auto& f : fr) views.emplace_back(f);
    auto out = state->run(views);
    ASSERT_TRUE(out.ok()) << out.error().full();
    ASSERT_EQ(out->size(), refs.size());
    for (size_t o = 0; o < refs.size(); ++o) {
      // Every output's time axis is the one its reference has 100 frames on.
      size_t axis = 0;
      // The axis is recognised by its length alone, and the last match wins. The frame count must
      // therefore differ from the other dimensions of the references.
      for (size_t a = 0; a < refs[o].shape().rank(); ++a)
        if (refs[o].shape()[a] == frames) axis = a;
      Tensor want = frame_of(refs[o], axis, t);
      worst[o] = std::max(worst[o], max_abs_diff((*out)[o], want));
    }
  }
  for (size_t o = 0; o < refs.size(); ++o) EXPECT_LE(worst[o], 1e-4) << c.net << " output " << c.outputs[o];
}

TEST_P(Fixtures, WholeSequenceMatchesReference) {
  const Case c = cases()[GetParam()];
  if (!fs::exists(kDir / (std::string(c.net) + ".onnx"))) GTEST_SKIP() << "fixtures not generated";
  Symbol s;
  auto model = typed(c, &s);
  ASSERT_TRUE(model.ok()) << model.error().full();
  std::vector<Tensor> ins, refs;
  for (const auto& f : c.inputs) ins.push_back(read_tensor(kDir / f));
  for (const auto& f : c.output_files) refs.push_back(read_tensor(kDir / f));
  // S takes the length of the first input's time axis, so all inputs of a case must hold the same
  // number of frames.
  auto concrete = std::move(*model).concretize(s, ins[0].shape()[time_axis(c.shapes[0])]);
  ASSERT_TRUE(concrete.ok());
  auto plan = Plan::create(std::move(*concrete));
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  auto state = PlanState::create(*plan);
  ASSERT_TRUE(state.ok());
  std::vector<TensorView> views(ins.begin(), ins.end());
  auto out = state->run(views);
  ASSERT_TRUE(out.ok()) << out.error().full();
  for (size_t o = 0; o < refs.size(); ++o) EXPECT_LE(max_abs_diff((*out)[o], refs[o]), 1e-4) << c.outputs[o];
}

// The values are indices into cases(), so a network added there runs only once its index is listed
// here too.
INSTANTIATE_TEST_SUITE_P(Networks, Fixtures, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace quenda::nn
