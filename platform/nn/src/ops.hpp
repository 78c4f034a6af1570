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
  using RunFn =
      std::function<void(std::span<const TensorView>, std::span<Tensor* const>, std::byte*, std::byte*)>;
  RunFn fn;
  size_t scratch = 0;
  size_t state = 0;
  std::function<void(std::byte*)> init;
  size_t scratch_bytes() const override { return scratch; }
  size_t state_bytes() const override { return state; }
  void init_state(std::byte* s) const override {
    if (init) init(s);
  }
  void run(std::span<const TensorView> in, std::span<Tensor* const> out, std::byte* sc,
           std::byte* st) const override {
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

// Row-major strides of a shape, broadcast against `out` (stride 0 where the
// input's dimension is 1 and the output's is not).
inline std::vector<int64_t> bcast_strides(const Shape& in, const Shape& out) {
  std::vector<int64_t> st(out.rank(), 0);
  int64_t s = 1;
  for (size_t i = in.rank(); i-- > 0;) {
    size_t o = i + (out.rank() - in.rank());
    st[o] = in[i] == 1 && out[o] != 1 ? 0 : s;
    s *= in[i];
  }
  return st;
}

// Calls f(offset_a, offset_b, offset_out, inner_count, inner_stride_a,
// inner_stride_b) over all rows of the output's last axis.
template <class F>
void for_rows2(const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb, F&& f) {
  size_t r = out.rank();
  if (r == 0) {
    f(0, 0, 0, 1, 0, 0);
    return;
  }
  // Neither input broadcast (both laid out as the output): the whole output
  // is one row, walked in the same order.
  bool dense = true;
  for (size_t d = r, s = 1; d-- > 0; s *= static_cast<size_t>(out[d]))
    if (out[d] != 1 && (sa[d] != static_cast<int64_t>(s) || sb[d] != static_cast<int64_t>(s))) dense = false;
  if (dense) {
    f(0, 0, 0, out.volume(), 1, 1);
    return;
  }
  int64_t inner = out[r - 1];
  int64_t rows = inner == 0 ? 0 : out.volume() / inner;
  int64_t idx[kMaxRank] = {};
  for (int64_t row = 0; row < rows; ++row) {
    int64_t oa = 0, ob = 0;
    for (size_t d = 0; d + 1 < r; ++d) {
      oa += idx[d] * sa[d];
      ob += idx[d] * sb[d];
    }
    f(oa, ob, row * inner, inner, sa[r - 1], sb[r - 1]);
    for (size_t d = r - 1; d-- > 0;) {
      if (++idx[d] < out[d]) break;
      idx[d] = 0;
    }
  }
}

// Switch cases running BODY with T bound to each numeric element type.
#define QUENDA_NUM_CASES(T, BODY) \
  case DType::F32: {              \
    using T = float;              \
    BODY;                         \
  } break;                        \
  case DType::F64: {              \
    using T = double;             \
    BODY;                         \
  } break;                        \
  case DType::I32: {              \
    using T = int32_t;            \
    BODY;                         \
  } break;                        \
  case DType::I64: {              \
    using T = int64_t;            \
    BODY;                         \
  } break;                        \
  case DType::I8: {               \
    using T = int8_t;             \
    BODY;                         \
  } break;                        \
  case DType::I16: {              \
    using T = int16_t;            \
    BODY;                         \
  } break;                        \
  case DType::U8: {               \
    using T = uint8_t;            \
    BODY;                         \
  } break;                        \
  case DType::U16: {              \
    using T = uint16_t;           \
    BODY;                         \
  } break;                        \
  case DType::U32: {              \
    using T = uint32_t;           \
    BODY;                         \
  } break;                        \
  case DType::U64: {              \
    using T = uint64_t;           \
    BODY;                         \
  } break;

Result<std::vector<Dim>> broadcast_dims(const std::vector<Dim>& a, const std::vector<Dim>& b);
// Normalises an axis in [-rank, rank) to [0, rank).
Result<size_t> norm_axis(int64_t axis, size_t rank);

enum class UnaryKind : uint8_t { Identity, Relu, Sigmoid, Tanh, Neg };
OpPtr make_unary(UnaryKind kind);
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

enum class GruDirection : uint8_t { Forward, Reverse, Bidirectional };
struct GruParams {
  int64_t hidden = 0;
  bool linear_before_reset = false;
  GruDirection direction = GruDirection::Forward;
  // Streaming: keep the hidden state across runs, and leave it untouched for
  // the first `skip_runs` runs (frames before the start of the sequence).
  bool carry_state = false;
  int64_t skip_runs = 0;
};
// inputs: X, then the optional initial_h when `has_initial_h`.
OpPtr make_gru(GruParams p, Tensor w, Tensor r, std::optional<Tensor> b, bool has_initial_h);

// Downcasts for the rewriting passes.
struct ConvOp;
struct LinearOp;
struct GruOp;
struct UnaryOp;
const ConvOp* as_conv(const Op& op);
OpPtr gru_with(const GruOp& op, GruParams p);
const ConvParams& conv_params(const ConvOp& op, bool* transpose, bool* has_bias);
OpPtr conv_with(const ConvOp& op, ConvParams p);
Act unary_act(const Op& op);  // Act::None when not a fusable activation
bool is_linear(const Op& op);
OpPtr linear_with_act(const Op& op, Act act);
Act linear_act(const Op& op);  // the activation a Linear applies
bool conv_fusable(const Op& op);
bool is_matmul(const Op& op);
// The kind of an Add, Mul, Sub or Div; nothing for other ops.
std::optional<BinaryKind> binary_kind(const Op& op);
// The linear layer with `add` (broadcast along its output features) folded
// into its bias; null when `add` is not such a bias or an activation is set.
OpPtr linear_with_bias(const Op& op, const Tensor& add);

}  // namespace quenda::nn::detail

namespace quenda::nn::detail {
// Parameter access for the rewriting passes (null / nullopt for other ops).
const std::vector<size_t>* transpose_perm_of(const Op& op);
OpPtr make_source(Fact fact);
// The fact of a model input (a Source op); null for other ops.
const Fact* source_fact(const Op& op);
struct Equation {
  std::vector<std::string> inputs;  // letters per operand, ellipsis expanded
  std::string output;
};
Result<Equation> parse_equation(const std::string& eq, std::span<const size_t> ranks);
}  // namespace quenda::nn::detail
