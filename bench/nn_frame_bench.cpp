// Per-frame time of the fixture networks streamed one frame per run, on one
// thread. Prints min and mean over the timed frames after a warm-up.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenda/nn/model.hpp"

using namespace quenda::nn;
namespace fs = std::filesystem;

static std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(QUENDA_NN_FIXTURES) / "full";
  const int warm = 50, frames = 2000;
  for (const char* net : {"enc", "erb_dec", "df_dec"}) {
    auto m = InferenceModel::load_onnx(read_file(dir / (std::string(net) + ".onnx")));
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", net, m.error().full().c_str());
      return 1;
    }
    Symbol s = m->declare_symbol("S");
    auto names = m->input_names();
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<Dim> d;
      const std::string& n = names[i];
      if (n == "feat_erb") d = {1, 1, Dim(s), 32};
      else if (n == "feat_spec") d = {1, 2, Dim(s), 96};
      else if (n == "emb") d = {1, Dim(s), 512};
      else d = {1, 64, Dim(s), n == "e0" ? 32 : n == "e1" ? 16 : n == "c0" ? 96 : 8};
      (void)m->set_input_fact(i, Fact::f32(d));
    }
    if (std::string(net) == "df_dec") (void)m->select_outputs({"coefs"});
    auto typed = std::move(*m).into_typed();
    if (!typed) return std::fprintf(stderr, "%s\n", typed.error().full().c_str()), 1;
    auto st = std::move(*typed).into_streaming(s, 1);
    if (!st) return std::fprintf(stderr, "%s\n", st.error().full().c_str()), 1;
    auto back = std::move(*st).into_typed();
    auto plan = Plan::create(std::move(*back));
    if (!plan) return std::fprintf(stderr, "%s\n", plan.error().full().c_str()), 1;
    auto state = PlanState::create(*plan);
    std::vector<Tensor> ins;
    for (size_t i = 0; i < (*plan)->input_count(); ++i) {
      Tensor t = Tensor::zeros_f32(*(*plan)->input_fact(i).concrete_shape());
      auto v = *t.as_f32_mut();
      for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((k * 7919) % 1000) / 1000.0f - 0.5f;
      ins.push_back(std::move(t));
    }
    std::vector<TensorView> views(ins.begin(), ins.end());
    for (int i = 0; i < warm; ++i) (void)state->run(views);
    double min_us = 1e30, sum_us = 0;
    for (int i = 0; i < frames; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)state->run(views);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      min_us = std::min(min_us, us);
      sum_us += us;
    }
    std::printf("%-8s per frame: min %8.1f us  mean %8.1f us  (%d frames, 1 thread)\n", net, min_us, sum_us / frames,
                frames);
  }
  return 0;
}
