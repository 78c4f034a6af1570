// Typed operators: constructors and the helpers their shape rules share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graph.hpp"
#include "kernels.hpp"

namespace quenda::nn::detail {

// A kernel made of a callable, with the scratch and per-run-state sizes it
// asks of the plan and an optional state initialiser.
struct FnKernel : Kernel {
  using RunFn = std::function<void(std::span<const TensorView>, std::span<Tensor* const>, std::byte*, std::byte*)>;
  RunFn fn;
  size_t scratch = 0;
  size_t state = 0;
  std::function<void(std::byte*)> init;
  size_t scratch_bytes() const override { return scratch; }
  size_t state_bytes() const override { return state; }
  void init_state(std::byte* s) const override {
    if (init) init(s);
  }
  void run(std::span<const TensorView> in, std::span<Tensor* const> out, std::byte* sc, std::byte* st) const override {
    fn(in, out, sc, st);
  }
};

inline std::unique_ptr<FnKernel> fn_kernel(FnKernel::RunFn fn, size_t scratch_bytes = 0) {
  auto k = std::make_unique<FnKernel>();
  k->fn = std::move(fn);
  k->scratch = scratch_bytes;
  return k;
}

// The concrete shapes of `facts`; an error while one is symbolic.
Result<std::vector<Shape>> shapes_of(std::span<const Fact> facts);
// "<op> takes <want> inputs, got <have>".
Error arity(const std::string& op, size_t want, size_t have);
// Element strides of a dense row-major array of shape `s`.
std::vector<int64_t> row_major_strides(const Shape& s);

Result<std::vector<Dim>> broadcast_dims(const std::vector<Dim>& a, const std::vector<Dim>& b);
// Normalises an axis in [-rank, rank) to [0, rank).
Result<size_t> norm_axis(int64_t axis, size_t rank);

OpPtr make_unary(std::string_view kind);  // "Relu", "Sigmoid", "Tanh", "Identity", "Neg"
OpPtr make_cast(DType to);
OpPtr make_reshape(std::vector<Dim> target);  // target fully resolved (no 0 / -1)
OpPtr make_transpose(std::vector<size_t> perm);
OpPtr make_concat(int64_t axis);
OpPtr make_gather(int64_t axis);
// Per sliced axis: axis, start, end, step as ONNX gives them (clamped later).
struct SliceAxis {
  size_t axis;
  int64_t start, end, step;
};
OpPtr make_slice(std::vector<SliceAxis> axes);
enum class PadMode : uint8_t { Constant, Reflect, Edge };
OpPtr make_pad(std::vector<int64_t> pads, PadMode mode, double value);
OpPtr make_fill(std::vector<Dim> shape, Tensor value);  // ConstantOfShape of a symbolic shape
OpPtr make_shape_of(int64_t start, int64_t end);

struct ConvParams {
  std::vector<int64_t> kernel, strides, dilations, pads;  // pads: begins then ends
  std::vector<int64_t> output_padding;                    // ConvTranspose only
  int64_t group = 1;
  Act act = Act::None;
};
// `weights` [M, C/g, k...] (Conv) or [C, M/g, k...] (ConvTranspose); bias may be empty.
OpPtr make_conv(ConvParams p, Tensor weights, std::optional<Tensor> bias);
OpPtr make_conv_transpose(ConvParams p, Tensor weights, std::optional<Tensor> bias);
// A conv whose weights are a runtime input rather than a constant.
OpPtr make_conv_dynamic(ConvParams p, bool transpose, bool has_bias);

OpPtr make_matmul();
// x[..., K] * W[K, N] + bias[N], weights constant; then act.
OpPtr make_linear(Tensor w, std::optional<Tensor> bias, Act act);
OpPtr make_einsum(std::string equation);

struct GruParams {
  int64_t hidden = 0;
  bool linear_before_reset = false;
  int direction = 0;  // 0 forward, 1 reverse, 2 bidirectional
  // Streaming: keep the hidden state across runs, and leave it untouched for
  // the first `skip_runs` runs (frames before the start of the sequence).
  bool carry_state = false;
  int64_t skip_runs = 0;
};
// inputs: X, then the optional initial_h when `has_initial_h`.
OpPtr make_gru(GruParams p, Tensor w, Tensor r, std::optional<Tensor> b, bool has_initial_h);

// Streaming memories (see streaming.cpp).
OpPtr make_window(size_t axis, int64_t past, int64_t zero_runs);
OpPtr make_delay(size_t axis, int64_t frames);
OpPtr make_zero_until(int64_t runs);

// Downcasts for the rewriting passes.
struct ConvOp;
struct LinearOp;
struct GruOp;
struct UnaryOp;
const ConvOp* as_conv(const Op& op);
const GruOp* as_gru(const Op& op);
const GruParams& gru_params(const GruOp& op);
OpPtr gru_with(const GruOp& op, GruParams p);
const ConvParams& conv_params(const ConvOp& op, bool* transpose, bool* has_bias);
OpPtr conv_with(const ConvOp& op, ConvParams p);
Act unary_act(const Op& op);  // Act::None when not a fusable activation
bool is_linear(const Op& op);
OpPtr linear_with_act(const Op& op, Act act);
Act linear_act(const Op& op);  // the activation a Linear applies
bool conv_fusable(const Op& op);
// Einsum / MatMul with a constant right operand rewritten as a Linear, when
// the pattern allows it; null otherwise.
OpPtr try_linear_from_matmul(const Op& op, const Tensor& b);
// An Einsum that is a grouped linear layer ("...gi,gio->...go") with constant
// weights, rewritten; null otherwise.
OpPtr try_grouped_linear(const Op& op, const Tensor& b);
// The linear layer with `add` (broadcast along its output features) folded
// into its bias; null when `add` is not such a bias or an activation is set.
OpPtr linear_with_bias(const Op& op, const Tensor& add);

}  // namespace quenda::nn::detail

namespace quenda::nn::detail {
// Parameter access for the rewriting passes (null / nullopt for other ops).
const std::vector<Dim>* reshape_target_of(const Op& op);
const std::vector<size_t>* transpose_perm_of(const Op& op);
std::optional<int64_t> concat_axis_of(const Op& op);
std::optional<int64_t> gather_axis_of(const Op& op);
const std::vector<SliceAxis>* slice_axes_of(const Op& op);
struct PadInfo {
  std::vector<int64_t> pads;
  PadMode mode;
  double value;
};
std::optional<PadInfo> pad_of(const Op& op);
const std::vector<int64_t>* reduce_axes_of(const Op& op);
const std::string* einsum_equation_of(const Op& op);
OpPtr make_source(Fact fact);
struct Equation {
  std::vector<std::string> inputs;  // letters per operand, ellipsis expanded
  std::string output;
};
Result<Equation> parse_equation(const std::string& eq, std::span<const size_t> ranks);
}  // namespace quenda::nn::detail
