// A run of a started plan allocates nothing: every global allocation in this
// binary is counted while the fixture encoder runs frames.
#include <gtest/gtest.h>

#include "quenda/testing/count_allocations.hpp"
#include "test_util.hpp"

namespace quenda::nn {
namespace {

namespace fs = std::filesystem;

TEST(Allocation, RunsAllocateNothing) {
  for (const char* net : {"enc", "erb_dec", "df_dec"}) {
    fs::path file = fs::path(QUENDA_NN_FIXTURES) / "full" / (std::string(net) + ".onnx");
    if (!fs::exists(file)) GTEST_SKIP() << "fixtures not generated";
    auto bytes = testing::read_file(file);
    auto m = InferenceModel::load_onnx(bytes);
    ASSERT_TRUE(m.ok());
    Symbol s = m->declare_symbol("S");
    // The declared facts with S on the time axis (axis 2 of rank 4, axis 1 of rank 3).
    auto names = m->input_names();
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<Dim> dims;
      if (std::string(net) == "enc")
        dims = i == 0 ? std::vector<Dim>{1, 1, Dim(s), 32} : std::vector<Dim>{1, 2, Dim(s), 96};
      else if (names[i] == "emb") dims = {1, Dim(s), 512};
      else dims = {1, 64, Dim(s), names[i] == "e0" ? 32 : names[i] == "e1" ? 16 : names[i] == "c0" ? 96 : 8};
      ASSERT_TRUE(m->set_input_fact(i, Fact::f32(dims)).ok());
    }
    if (std::string(net) == "df_dec") {
      ASSERT_TRUE(m->select_outputs({"coefs"}).ok());
    }
    auto typed = std::move(*m).into_typed();
    ASSERT_TRUE(typed.ok()) << typed.error().full();
    auto st = std::move(*typed).into_streaming(s, 1);
    ASSERT_TRUE(st.ok()) << st.error().full();
    auto back = std::move(*st).into_typed();
    ASSERT_TRUE(back.ok());
    auto plan = Plan::create(std::move(*back));
    ASSERT_TRUE(plan.ok());
    auto state = PlanState::create(*plan);
    ASSERT_TRUE(state.ok());
    std::vector<Tensor> ins;
    for (size_t i = 0; i < (*plan)->input_count(); ++i)
      ins.push_back(Tensor::zeros_f32(*(*plan)->input_fact(i).concrete_shape()));
    std::vector<TensorView> views(ins.begin(), ins.end());
    ASSERT_TRUE(state->run(views).ok());  // first run outside the count, like the warm-up
    quenda::testing::CountAllocations counter;
    for (int t = 0; t < 20; ++t) {
      auto out = state->run(views);
      if (!out.ok()) FAIL() << out.error().full();
    }
    counter.stop();
    EXPECT_EQ(counter.count(), 0u) << net;
  }
}

}  // namespace
}  // namespace quenda::nn
