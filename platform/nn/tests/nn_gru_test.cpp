// The GRU in every direction (ONNX's own cases cover only the forward one),
// with and without the linear layer before the reset gate, an initial state
// and several batch rows, against the operator's equations evaluated in
// double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops.hpp"
#include "test_util.hpp"

namespace quenda::nn {
namespace {

using detail::GruDirection;
using testing::random_values;

// The last four fields are dimensions: X is [seq, batch, input], and hidden is the H in the shapes
// of the weights, the state and the outputs.
struct GruCase {
  GruDirection direction;
  bool linear_before_reset, initial_h;
  int64_t seq, batch, input, hidden;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Y [seq, dirs, batch, H] and Y_h [dirs, batch, H] by the operator's
// definition: gates z, r, h in that order in W [dirs, 3H, input],
// R [dirs, 3H, H] and B [dirs, 6H] (W's biases, then R's).
std::pair<std::vector<double>, std::vector<double>> reference(
    const GruCase& c, int64_t dirs, const std::vector<float>& x, const std::vector<float>& w,
    const std::vector<float>& r, const std::vector<float>& b, const std::vector<float>& h0) {
  const int64_t H = c.hidden, I = c.input, B = c.batch;
  std::vector<double> y(static_cast<size_t>(c.seq * dirs * B * H)), y_h(static_cast<size_t>(dirs * B * H));
  for (int64_t d = 0; d < dirs; ++d) {
    // d == 1 occurs only in a bidirectional case, where the second direction runs backwards. A
    // plain Reverse case has just d = 0, hence the separate test.
    const bool reverse = c.direction == GruDirection::Reverse || d == 1;
    // Each direction owns one contiguous block in every weight tensor. For H = 6 and I = 7,
    // direction 1 starts at 126 in W, 108 in R and 36 in B, with R's biases at 54.
    const float* wd = w.data() + d * 3 * H * I;
    const float* rd = r.data() + d * 3 * H * H;
    const float* wb = b.data() + d * 6 * H;
    const float* rb = wb + 3 * H;
    for (int64_t n = 0; n < B; ++n) {
      std::vector<double> h(static_cast<size_t>(H), 0.0);
      if (c.initial_h)
        for (int64_t j = 0; j < H; ++j)
          h[static_cast<size_t>(j)] = h0[static_cast<size_t>((d * B + n) * H + j)];
      for (int64_t step = 0; step < c.seq; ++step) {
        // step counts the order of computation and t the position in the sequence. With seq = 5 a
        // reversed pass reads t = 4 first, and its result is also stored at t, so Y keeps the
        // order of the input.
        const int64_t t = reverse ? c.seq - 1 - step : step;
        const float* xt = x.data() + (t * B + n) * I;
        // Input part (with W's bias) and hidden part (with R's bias) of gate g, unit j.
        auto in_part = [&](int64_t g, int64_t j) {
          double s = wb[g * H + j];
          for (int64_t i = 0; i < I; ++i) s += static_cast<double>(xt[i]) * wd[(g * H + j) * I + i];
          return s;
        };
        auto hidden_part = [&](int64_t g, int64_t j, const std::vector<double>& v) {
          double s = rb[g * H + j];
          for (int64_t i = 0; i < H; ++i) s += v[static_cast<size_t>(i)] * rd[(g * H + j) * H + i];
          return s;
        };
        std::vector<double> z(static_cast<size_t>(H)), rg(static_cast<size_t>(H)), rh(static_cast<size_t>(H));
        // All gates of this step read h as the previous step left it. rh, the state after the
        // reset gate, must be complete before the candidates below, as each of them sums over all
        // of its units.
        for (int64_t j = 0; j < H; ++j) {
          z[static_cast<size_t>(j)] = sigmoid(in_part(0, j) + hidden_part(0, j, h));
          rg[static_cast<size_t>(j)] = sigmoid(in_part(1, j) + hidden_part(1, j, h));
          rh[static_cast<size_t>(j)] = rg[static_cast<size_t>(j)] * h[static_cast<size_t>(j)];
        }
        // The new state is collected apart from h because hidden_part still reads all of h for the
        // later units. Writing in place would mix two time steps.
        std::vector<double> next(static_cast<size_t>(H));
        for (int64_t j = 0; j < H; ++j) {
          const size_t u = static_cast<size_t>(j);
          // The two forms differ in what the reset gate scales: the finished sum with R's bias, or
          // only the state going into it. With one hidden unit, a gate of 0.5, a weighted state of
          // 2 and a bias of 1, the first gives 0.5 * (2 + 1) = 1.5 and the second 0.5 * 2 + 1 = 2.
          const double cand = c.linear_before_reset ? std::tanh(in_part(2, j) + rg[u] * hidden_part(2, j, h))
                                                    : std::tanh(in_part(2, j) + hidden_part(2, j, rh));
          // An update gate of 1 keeps the old state and one of 0 takes the candidate in full.
          next[u] = (1.0 - z[u]) * cand + z[u] * h[u];
        }
        h = next;
        for (int64_t j = 0; j < H; ++j)
          y[static_cast<size_t>(((t * dirs + d) * B + n) * H + j)] = h[static_cast<size_t>(j)];
      }
      // h now holds the state after the last computed step, which for a reversed pass equals Y at
      // t = 0, not at the end of the sequence.
      for (int64_t j = 0; j < H; ++j)
        y_h[static_cast<size_t>((d * B + n) * H + j)] = h[static_cast<size_t>(j)];
    }
  }
  return {y, y_h};
}

TEST(Gru, MatchesItsEquationsInEveryDirection) {
  // The hidden sizes lie on both sides of 8 and 16, the number of floats in a 256-bit and a
  // 512-bit register.
  const GruCase cases[] = {
      {GruDirection::Forward, false, false, 4, 1, 5, 7},
      {GruDirection::Forward, true, true, 3, 2, 6, 16},
      {GruDirection::Reverse, false, true, 5, 1, 3, 9},
      {GruDirection::Reverse, true, false, 4, 3, 8, 5},
      {GruDirection::Bidirectional, false, true, 4, 2, 7, 6},
      {GruDirection::Bidirectional, true, false, 3, 1, 4, 17},
  };
  // Each case uses five seeds, 31 to 35 for the first and 36 to 40 for the second, so a case
  // inserted in the middle changes the data of those after it.
  uint32_t seed = 31;
  for (const GruCase& c : cases) {
    const int64_t dirs = c.direction == GruDirection::Bidirectional ? 2 : 1;
    const std::string what = "direction " + std::to_string(static_cast<int>(c.direction)) +
                             " linear_before_reset " + std::to_string(c.linear_before_reset) + " initial_h " +
                             std::to_string(c.initial_h) + " batch " + std::to_string(c.batch);
    const auto count = [](std::initializer_list<int64_t> dims) {
      int64_t v = 1;
      for (int64_t d : dims) v *= d;
      return static_cast<size_t>(v);
    };
    const auto x = random_values(count({c.seq, c.batch, c.input}), seed++);
    const auto w = random_values(count({dirs, 3 * c.hidden, c.input}), seed++, 0.5f);
    const auto r = random_values(count({dirs, 3 * c.hidden, c.hidden}), seed++, 0.5f);
    const auto b = random_values(count({dirs, 6 * c.hidden}), seed++, 0.5f);
    // Drawn even when the case has no initial state, which keeps the seeds of later cases
    // independent of that flag. reference() then ignores it and starts from zeros.
    const auto h0 = random_values(count({dirs, c.batch, c.hidden}), seed++);
    detail::GruParams p;
    p.hidden = c.hidden;
    p.linear_before_reset = c.linear_before_reset;
    p.direction = c.direction;
    const auto op = detail::make_gru(p, Tensor::from_values<float>(Shape{dirs, 3 * c.hidden, c.input}, w),
                                     Tensor::from_values<float>(Shape{dirs, 3 * c.hidden, c.hidden}, r),
                                     Tensor::from_values<float>(Shape{dirs, 6 * c.hidden}, b), c.initial_h);
    const Tensor xt = Tensor::from_values<float>(Shape{c.seq, c.batch, c.input}, x);
    const Tensor h0t = Tensor::from_values<float>(Shape{dirs, c.batch, c.hidden}, h0);
    std::vector<TensorView> in{TensorView(xt)};
    // The number of inputs has to match the initial_h flag given to make_gru above.
    if (c.initial_h) in.emplace_back(h0t);
    auto got = detail::eval_op(*op, in);
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().full();
    ASSERT_EQ(got->size(), 2u) << what;
    const auto [y, y_h] = reference(c, dirs, x, w, r, b, h0);
    const auto gy = *(*got)[0].as_f32();
    const auto gyh = *(*got)[1].as_f32();
    // The sizes are asserted first because the loops below index the operator's outputs by the
    // length of the reference.
    ASSERT_EQ(gy.size(), y.size()) << what;
    ASSERT_EQ(gyh.size(), y_h.size()) << what;
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(gy[i], y[i], 1e-5) << what << " Y at " << i;
    for (size_t i = 0; i < y_h.size(); ++i) ASSERT_NEAR(gyh[i], y_h[i], 1e-5) << what << " Y_h at " << i;
  }
}

}  // namespace
}  // namespace quenda::nn
