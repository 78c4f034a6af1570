// Per-frame time of the three networks streamed one frame per run, on one
// thread, keeping their state between runs: the work the denoiser does per
// hop. By default it times the fixture networks (random weights, the
// denoiser's interfaces); --dir times the networks of another folder (e.g. an
// exported trained model) with the same file names.
//
// Output, one line per network (fields separated by single spaces):
//   network <enc|erb_dec|df_dec> per_frame_us <median over repeats> min_us <best repeat> frames <n> repeats <r>
// per_frame_us is the median over repeats of the mean time per frame. Inputs
// cycle through the stored reference frames when the folder has them
// (realistic values), else through a fixed pseudo-random pattern.
//
// Usage: quenda_nn_bench [--dir D] [--frames N] [--repeats R] [--warmup W]
//                        [--only enc|erb_dec|df_dec] [--profile] [--dump]
//                        [--flush-mib M]
//   --profile  also prints, per network, the median time of each plan step
//              over the frames and the total per operator ("#" lines)
//   --dump     prints the plan's steps ("#" lines)
//   --flush-mib M  reads a working set of M MiB before each timed frame, so
//              that every frame finds its weights in memory, not in the
//              caches, as in live use (bench/cache_flusher.hpp); the time
//              per frame then excludes that read
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cache_flusher.hpp"
#include "graph.hpp"
#include "quenda/nn/model.hpp"
#include "test_util.hpp"

using namespace quenda::nn;
using quenda::nn::testing::frame_of;
using quenda::nn::testing::read_file;
namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dir = fs::path(QUENDA_NN_FIXTURES) / "full";
  int frames = 2000, repeats = 7, warmup = 200;
  std::string only;
  bool profile = false, dump = false;
  double flush_mib = 0;
};

// The stored reference inputs of a network, by input name.
std::map<std::string, std::string> reference_files(const std::string& net) {
  if (net == "enc") return {{"feat_erb", "enc/input_0.pb"}, {"feat_spec", "enc/input_1.pb"}};
  return {{"e0", "enc/output_0.pb"}, {"e1", "enc/output_1.pb"},  {"e2", "enc/output_2.pb"},
          {"e3", "enc/output_3.pb"}, {"emb", "enc/output_4.pb"}, {"c0", "enc/output_5.pb"}};
}

std::vector<Dim> input_dims(const std::string& name, Symbol s) {
  if (name == "feat_erb") return {1, 1, Dim(s), 32};
  if (name == "feat_spec") return {1, 2, Dim(s), 96};
  if (name == "emb") return {1, Dim(s), 512};
  return {1, 64, Dim(s), name == "e0" ? 32 : name == "e1" ? 16 : name == "c0" ? 96 : 8};
}

size_t time_axis(const std::string& name) { return name == "emb" ? 1 : 2; }

int bench(const std::string& net, const Options& opt) {
  auto m = InferenceModel::load_onnx(read_file(opt.dir / (net + ".onnx")));
  if (!m) return std::fprintf(stderr, "%s: %s\n", net.c_str(), m.error().full().c_str()), 1;
  Symbol s = m->declare_symbol("S");
  auto names = m->input_names();
  for (size_t i = 0; i < names.size(); ++i)
    if (auto r = m->set_input_fact(i, Fact::f32(input_dims(names[i], s))); !r)
      return std::fprintf(stderr, "%s: %s\n", net.c_str(), r.error().full().c_str()), 1;
  if (net == "df_dec") (void)m->select_outputs({"coefs"});
  auto typed = std::move(*m).into_typed();
  if (!typed) return std::fprintf(stderr, "%s: %s\n", net.c_str(), typed.error().full().c_str()), 1;
  auto st = std::move(*typed).into_streaming(s, 1);
  if (!st) return std::fprintf(stderr, "%s: %s\n", net.c_str(), st.error().full().c_str()), 1;
  auto back = std::move(*st).into_typed();
  auto plan = Plan::create(std::move(*back));
  if (!plan) return std::fprintf(stderr, "%s: %s\n", net.c_str(), plan.error().full().c_str()), 1;
  auto state = PlanState::create(*plan);
  if (!state) return std::fprintf(stderr, "%s: %s\n", net.c_str(), state.error().full().c_str()), 1;
  const Plan& p = **plan;
  if (opt.dump)
    for (size_t i = 0; i < p.step_count(); ++i)
      std::printf("# %s %3zu %s\n", net.c_str(), i, p.step_label(i).c_str());

  // frames[t][input]
  std::vector<std::vector<Tensor>> frames;
  auto refs = reference_files(net);
  bool have_refs = true;
  for (const auto& n : names)
    if (!refs.count(n) || !fs::exists(opt.dir / refs[n])) have_refs = false;
  if (have_refs) {
    std::vector<Tensor> full;
    for (const auto& n : names) {
      auto t = quenda::nn::detail::parse_tensor_proto(read_file(opt.dir / refs[n]));
      if (!t) return std::fprintf(stderr, "%s: %s\n", net.c_str(), t.error().full().c_str()), 1;
      full.push_back(std::move(*t));
    }
    const int64_t count = full[0].shape()[time_axis(names[0])];
    for (int64_t t = 0; t < count; ++t) {
      std::vector<Tensor> f;
      for (size_t i = 0; i < names.size(); ++i) f.push_back(frame_of(full[i], time_axis(names[i]), t));
      frames.push_back(std::move(f));
    }
  } else {
    uint32_t x = 12345;
    for (int t = 0; t < 100; ++t) {
      std::vector<Tensor> f;
      for (size_t i = 0; i < p.input_count(); ++i) {
        Tensor v = Tensor::zeros_f32(*p.input_fact(i).concrete_shape());
        // The span is taken out of its Result first: a range-for over
        // `*v.as_f32_mut()` would outlive the temporary Result it points into.
        const std::span<float> values = *v.as_f32_mut();
        for (float& e : values) {
          x = x * 1664525u + 1013904223u;
          e = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        }
        f.push_back(std::move(v));
      }
      frames.push_back(std::move(f));
    }
  }
  std::vector<std::vector<TensorView>> views;
  for (auto& f : frames) views.emplace_back(f.begin(), f.end());

  size_t next = 0;
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto r = state->run(views[next]);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", net.c_str(), r.error().full().c_str());
        std::exit(1);
      }
      next = (next + 1) % views.size();
    }
  };
  run(opt.warmup);
  quenda::bench::CacheFlusher flusher(opt.flush_mib);
  const int batch = flusher.active() ? 1 : opt.frames;  // frames timed together
  std::vector<double> per_frame;
  for (int r = 0; r < opt.repeats; ++r) {
    double us = 0;
    for (int f = 0; f < opt.frames; f += batch) {
      flusher.run();
      auto t0 = std::chrono::steady_clock::now();
      run(batch);
      us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    per_frame.push_back(us / opt.frames);
  }
  std::vector<double> sorted = per_frame;
  std::sort(sorted.begin(), sorted.end());
  const size_t mid = sorted.size() / 2;
  const double median = sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  std::printf("network %s per_frame_us %.2f min_us %.2f frames %d repeats %d\n", net.c_str(), median,
              sorted.front(), opt.frames, opt.repeats);

  if (opt.profile) {
    // Each step's time in every frame, so that a step can be quoted by its
    // median: on a busy machine a mean carries every preemption.
    std::vector<std::vector<double>> per_step(p.step_count());
    std::vector<double> ns, whole_ns, steps_ns;
    for (int i = 0; i < opt.frames; ++i) {
      ns.assign(p.step_count(), 0.0);
      flusher.run();
      const auto t0 = std::chrono::steady_clock::now();
      (void)state->run_timed(views[next], ns);
      whole_ns.push_back(
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      steps_ns.push_back(0.0);
      for (size_t s = 0; s < ns.size(); ++s) {
        per_step[s].push_back(ns[s]);
        steps_ns.back() += ns[s];
      }
      next = (next + 1) % views.size();
    }
    auto median_us = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2] / 1e3;
    };
    std::map<std::string, double> by_op;
    double total = 0;
    for (size_t i = 0; i < per_step.size(); ++i) {
      const double us = median_us(per_step[i]);
      total += us;
      std::string label = p.step_label(i);
      by_op[label.substr(0, label.find(' '))] += us;
      std::printf("# %s step %3zu %8.2f us  %s\n", net.c_str(), i, us, label.c_str());
    }
    for (const auto& [op, us] : by_op) std::printf("# %s op %-14s %8.2f us\n", net.c_str(), op.c_str(), us);
    std::printf("# %s steps total %.2f us (sum of the steps' medians)\n", net.c_str(), total);
    std::printf("# %s run median %.2f us, of which in the steps %.2f us (medians over the frames)\n",
                net.c_str(), median_us(whole_ns), median_us(steps_ns));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto count = [&]() {
      int v = std::atoi(value().c_str());
      if (v <= 0) {
        std::fprintf(stderr, "%s wants a positive integer\n", a.c_str());
        std::exit(2);
      }
      return v;
    };
    if (a == "--dir") opt.dir = value();
    else if (a == "--frames") opt.frames = count();
    else if (a == "--repeats") opt.repeats = count();
    else if (a == "--warmup") opt.warmup = count();
    else if (a == "--only") opt.only = value();
    else if (a == "--profile") opt.profile = true;
    else if (a == "--dump") opt.dump = true;
    else if (a == "--flush-mib") opt.flush_mib = count();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("# quenda nn runtime, 1 thread, %s\n", opt.dir.string().c_str());
  for (const char* net : {"enc", "erb_dec", "df_dec"}) {
    if (!opt.only.empty() && opt.only != net) continue;
    if (int rc = bench(net, opt)) return rc;
  }
  return 0;
}
