// Rewrites for execution: constant folding, matrix products against constant
// weights as Linear (grouped ones as GroupedLinear), a constant bias added
// after a linear layer folded into it, activations fused into the linear
// layer or convolution before them, and transposes that only move axes of
// length 1 turned into reshapes (which plans run as aliases). Weights are
// packed for the products when the plan compiles each node.
#include <algorithm>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

namespace {

std::vector<size_t> use_counts(const Graph& g) {
  std::vector<size_t> uses(g.nodes.size(), 0);
  for (const auto& n : g.nodes)
    for (const auto& i : n.inputs) uses[i.node]++;
  for (const auto& o : g.outputs) uses[o.node] += 2;  // never fuse away an output
  return uses;
}

const Tensor* const_of(const Graph& g, OutletId o) {
  const Tensor* t = nullptr;
  if (const_value(*g.nodes[o.node].op, &t)) return t;
  return nullptr;
}

Result<void> fold(Graph& g) {
  for (auto& n : g.nodes) {
    if (n.inputs.empty() || !n.op->stateless()) continue;
    std::vector<TensorView> views;
    bool all = true;
    for (const auto& i : n.inputs) {
      const Tensor* t = const_of(g, i);
      if (!t) {
        all = false;
        break;
      }
      views.emplace_back(*t);
    }
    if (!all || n.facts.size() != 1) continue;
    auto outs = eval_op(*n.op, views);
    if (!outs) return outs.error().context("folding node '" + n.name + "'");
    n.op = make_const(std::move((*outs)[0]));
    n.inputs.clear();
  }
  return {};
}

}  // namespace

// A transpose that moves only axes of length 1 keeps the order of the
// elements: it is a reshape, which plans run as an alias.
void transposes_to_reshapes(Graph& g) {
  for (auto& n : g.nodes) {
    const auto* perm = transpose_perm_of(*n.op);
    if (!perm || n.inputs.size() != 1) continue;
    const Fact& in = g.fact(n.inputs[0]);
    std::vector<size_t> kept;  // input axes of other lengths, in output order
    for (size_t a : *perm)
      if (!(in.shape[a] == Dim(1))) kept.push_back(a);
    if (std::is_sorted(kept.begin(), kept.end())) n.op = make_reshape(n.facts[0].shape);
  }
}

// A stride-1 convolution whose output columns a constant 0/1 matrix then
// picks every s-th (how some exporters write a convolution strided along its
// last axis) is that strided convolution: it computes only the columns kept.
void strided_convolutions(Graph& g) {
  auto uses = use_counts(g);
  for (auto& n : g.nodes) {
    if (!is_matmul(*n.op) || n.inputs.size() != 2) continue;
    const Tensor* sel = const_of(g, n.inputs[1]);
    const OutletId conv_out = n.inputs[0];
    const Node& c = g.nodes[conv_out.node];
    if (!sel || sel->dtype() != DType::F32 || sel->shape().rank() != 2 || uses[conv_out.node] != 1) continue;
    if (!conv_fusable(*c.op) || c.inputs.size() != 1) continue;
    bool tr = false, hb = false;
    ConvParams p = conv_params(*as_conv(*c.op), &tr, &hb);
    const size_t last = p.kernel.size() - 1;
    if (tr || p.strides[last] != 1) continue;
    const auto win = c.facts[0].shape.back().as_const();
    const auto len = g.fact(c.inputs[0]).shape.back().as_const();
    const int64_t rows = sel->shape()[0], cols = sel->shape()[1];
    if (!win || !len || *win != rows || cols < 1) continue;
    // Column j must hold a single 1, at row first + j * stride.
    const float* m = reinterpret_cast<const float*>(sel->data());
    std::vector<int64_t> picked;
    bool selection = true;
    for (int64_t j = 0; j < cols && selection; ++j) {
      int64_t at = -1;
      for (int64_t r = 0; r < rows; ++r) {
        const float v = m[r * cols + j];
        if (v == 1.0f && at < 0) at = r;
        else if (v != 0.0f) selection = false;
      }
      if (at < 0) selection = false;
      picked.push_back(at);
    }
    if (!selection) continue;
    const int64_t first = picked[0];
    const int64_t begin = p.pads[last] - first;
    // One column: any stride that leaves room for one output only.
    const int64_t stride = cols > 1 ? picked[1] - picked[0] : std::max<int64_t>(1, *len + begin);
    if (stride < 1) continue;
    for (int64_t j = 0; j < cols; ++j)
      if (picked[static_cast<size_t>(j)] != first + j * stride) selection = false;
    // Output j of the strided convolution starts where column first + j*s
    // of the stride-1 one did; the end pad makes room for the last one (the
    // shape check below turns down what does not come out at `cols`).
    const int64_t eff = (p.kernel[last] - 1) * p.dilations[last] + 1;
    const int64_t end = std::max<int64_t>(0, (cols - 1) * stride + eff - *len - begin);
    if (!selection || begin < 0) continue;
    p.strides[last] = stride;
    p.pads[last] = begin;
    p.pads[last + p.kernel.size()] = end;
    OpPtr strided = conv_with(*as_conv(*c.op), p);
    auto facts = strided->infer(std::vector<Fact>{g.fact(c.inputs[0])});
    if (!facts || !((*facts)[0] == n.facts[0])) continue;
    n.op = strided;
    n.inputs = c.inputs;
    uses[conv_out.node] = 0;
  }
}

Result<void> optimize(Graph& g) {
  QUENDA_TRY(fold(g));
  transposes_to_reshapes(g);
  strided_convolutions(g);
  // Products against constant weights.
  for (auto& n : g.nodes) {
    if (n.inputs.size() != 2) continue;
    const Tensor* w = const_of(g, n.inputs[1]);
    if (!w) continue;
    const Fact& a = g.fact(n.inputs[0]);
    OpPtr lin = n.op->with_constant_weights(a, *w);
    if (!lin) continue;
    auto facts = lin->infer(std::vector<Fact>{a});
    if (!facts || !((*facts)[0] == n.facts[0])) continue;
    n.op = lin;
    n.inputs.resize(1);
  }
  // Bias and activations.
  auto uses = use_counts(g);
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    Node& n = g.nodes[k];
    if (n.inputs.empty()) continue;
    if (binary_kind(*n.op) == BinaryKind::Add && n.inputs.size() == 2) {
      // A bias after a linear layer, on either side of the Add.
      for (size_t side = 0; side < 2; ++side) {
        const OutletId lin_out = n.inputs[side];
        Node& l = g.nodes[lin_out.node];
        const Tensor* b = const_of(g, n.inputs[1 - side]);
        if (!b || uses[lin_out.node] != 1 || !is_linear(*l.op)) continue;
        OpPtr fused = linear_with_bias(*l.op, *b);
        if (!fused) continue;
        auto facts = fused->infer(std::vector<Fact>{g.fact(l.inputs[0])});
        if (!facts || !((*facts)[0] == n.facts[0])) continue;
        n.op = fused;
        n.inputs = l.inputs;
        uses[lin_out.node] = 0;
        break;
      }
      continue;
    }
    OutletId src = n.inputs[0];
    Node& p = g.nodes[src.node];
    if (uses[src.node] != 1) continue;
    Act act = unary_act(*n.op);
    if (act != Act::None && is_linear(*p.op) && linear_act(*p.op) == Act::None) {
      // Only when the linear has no activation yet.
      auto l = linear_with_act(*p.op, act);
      n.op = l;
      n.inputs = p.inputs;
      uses[src.node] = 0;
      continue;
    }
    if (act != Act::None && conv_fusable(*p.op)) {
      bool tr = false, hb = false;
      ConvParams cp = conv_params(*as_conv(*p.op), &tr, &hb);
      cp.act = act;
      n.op = conv_with(*as_conv(*p.op), cp);
      n.inputs = p.inputs;
      uses[src.node] = 0;
      continue;
    }
  }
  g.remove_dead();
  g.optimized = true;
  return {};
}

}  // namespace quenda::nn::detail

namespace quenda::nn {

Result<TypedModel> TypedModel::into_optimized() && {
  auto g = std::move(g_);
  QUENDA_TRY(detail::optimize(*g));
  return TypedModel(std::move(g));
}

}  // namespace quenda::nn
